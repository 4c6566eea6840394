// The fault of the variant SAMPLE_DEBUG_THROWS: an exception out of the program's GetDebugData.
#include <stdexcept>

extern "C" void sample_debug_fault() {
  throw std::runtime_error("the sample program's debug data failed");
}
