// Keeps the test kit a library before it has sources of its own.
namespace corvel::testkit {}
