// Found before the system's map_field.h in the ThreadSanitizer build only
// (scripts/test-sanitizers thread). Under ThreadSanitizer protobuf's header
// gives MapFieldBase two more members, but the system's libprotobuf was built
// without it: our units and the library then disagree on where the map's
// fields are, and reading a map's size (SpaceUsedLong) crashes. The header is
// read here as the library was built.
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include_next <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
