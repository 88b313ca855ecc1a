// A library that tells which copy of it was loaded.
extern "C" int DynlibProbeValue() { return KIVO_PROBE_VALUE; }
