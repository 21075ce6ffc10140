// The update module of corvel-server-release: the same source as the
// program's, built as version 0.0.1 with the build folder's test release
// key, so that a test can serve this server a signed update. Linked ahead of
// the update library, these definitions stand in for the library's own.
#define CORVEL_VERSION "0.0.1"
#define CORVEL_UPDATE_URL ""
#define CORVEL_UPDATE_KEY CORVEL_TEST_RELEASE_PUBLIC
#include "update/update.cpp"
