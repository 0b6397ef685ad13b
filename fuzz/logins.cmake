# Fuzz targets of the login service: a login request as the server's inbox receives it, taken
# through the request table, the decision and the failure count (the seeds are written by the
# same source built with -DKX_LOGIN_REQUEST_FUZZ_SEEDS); the locked-accounts file reader; and the
# e-mail alert file reader.
kx_fuzz_target(NAME login_request_fuzz TEST logins.fuzz_regression_login_request
  CORPUS corpus/login_request SOURCES login_request_fuzz.cpp
  UNDER_TEST kx_stream kx_messages kx_logins
  ASAN_OPTIONS "${KX_FUZZ_DECODER_ASAN_OPTIONS}")
kx_fuzz_target(NAME locked_accounts_fuzz TEST logins.fuzz_regression_locked_accounts
  CORPUS corpus/locked_accounts SOURCES locked_accounts_fuzz.cpp UNDER_TEST kx_logins)
kx_fuzz_target(NAME email_alert_file_fuzz TEST logins.fuzz_regression_email_alert_file
  CORPUS corpus/email_alert_file SOURCES email_alert_file_fuzz.cpp UNDER_TEST kx_logins)
