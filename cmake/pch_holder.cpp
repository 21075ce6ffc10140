// The one source of a target that only makes a precompiled header for
// other targets to share.
