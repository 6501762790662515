// The report of one tensor name by address.
#ifndef TARVEX_PYTHON_ITF_REPORT_TENSOR_H
#define TARVEX_PYTHON_ITF_REPORT_TENSOR_H

#include <cstdint>
#include <string>

namespace Varnis {

// Hands the service one address-info record naming the tensor at `addr` (a negative address is sent
// in its two's-complement form), with `name` unchanged. A refused report is logged, never raised.
void ReportTensorName(int64_t addr, const std::string& name);

}  // namespace Varnis

#endif
