// The donor of the precompiled header the test programs share
// (cmake/qv.cmake, qv__test_build).
int main() { return 0; }
