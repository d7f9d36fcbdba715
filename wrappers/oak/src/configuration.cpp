/*
 * Derives yes-or-no answers from a settings record, out of its plain flags or its text switches,
 * without changing the record or keeping state.
 */
#include "wrappers/oak/src/configuration.hpp"

namespace tervalo::daiPlugin {
namespace {

bool isTrue(const Configuration &configuration, const char *key) {
    const auto entry = configuration.internalParameters.find(key);
    if (entry == configuration.internalParameters.end()) return false;
    // Only these two spellings switch on; "1" or "TRUE" reads as false, like an absent key.
    return entry->second == "true" || entry->second == "True";
}

} // namespace

bool useDepth(const Configuration &c) {
    return c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth) &&
           !c.useEncodedVideo;
}

bool alreadyRectified(const Configuration &c) {
    // forceUnrectified wins when both force flags are set.
    return (c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo;
}

bool isRae(const Configuration &c) { return isTrue(c, "isRae"); }

bool useRaeBackCameras(const Configuration &c) { return isTrue(c, "useRaeBackCameras"); }

} // namespace tervalo::daiPlugin
