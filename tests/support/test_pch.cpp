// The translation unit that makes the tests' shared precompiled header (see nubo_test_code in the
// top CMakeLists.txt); it has no code of its own.
