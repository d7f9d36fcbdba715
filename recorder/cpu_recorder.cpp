/*
 * Supplies a recorder whose sampling call does nothing, so the lines stream stays untouched.
 */
#include "recorder/cpu_recorder.hpp"

namespace recorder {
namespace {

class CpuRecorderStub : public CpuRecorder {
public:
    void record(double, std::ostream &) override {}
};

} // namespace

std::unique_ptr<CpuRecorder> CpuRecorder::create() { return std::make_unique<CpuRecorderStub>(); }

} // namespace recorder
