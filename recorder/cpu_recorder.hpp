#ifndef TERVALO_RECORDER_CPU_RECORDER_HPP
#define TERVALO_RECORDER_CPU_RECORDER_HPP

// Hook through which a recording could add system-metrics lines to its lines
// file. Owned by the recorder and called only on its writer thread. The only
// implementation records nothing.

#include <memory>
#include <ostream>

namespace recorder {

class CpuRecorder {
public:
    static std::unique_ptr<CpuRecorder> create();
    virtual ~CpuRecorder() = default;
    // t: the gyroscope time that triggered the sample; out: the lines stream.
    virtual void record(double t, std::ostream &out) = 0;
};

} // namespace recorder

#endif
