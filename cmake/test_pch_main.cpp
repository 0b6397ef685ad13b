// Owner of the tests' precompiled header; never built on its own.
int main() { return 0; }
