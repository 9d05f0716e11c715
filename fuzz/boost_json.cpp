// Boost.JSON compiled with the fuzz targets' instrumentation: the parser that
// reads miner replies is part of what miner_reply explores, so its branches
// guide the fuzzer too. Linked as objects, these definitions take the place
// of the uninstrumented archive's.
#include <boost/json/src.hpp>
