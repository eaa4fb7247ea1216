// Builds the tests' shared precompiled header; it is never run.
int main() { return 0; }
