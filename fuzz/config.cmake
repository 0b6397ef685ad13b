# Fuzz target of the XML helper; its entity-expansion seed takes up to 20 s on a loaded machine.
kx_fuzz_target(NAME config_xml_fuzz TEST config.fuzz_regression CORPUS corpus/config_xml
  SOURCES config_xml_fuzz.cpp UNDER_TEST kx_config TIMEOUT 120)
