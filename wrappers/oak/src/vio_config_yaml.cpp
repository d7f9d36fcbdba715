#include "wrappers/oak/src/vio_config_yaml.hpp"

#include <vector>

#include <yaml-cpp/yaml.h>

#include "wrappers/oak/src/plugin_error.hpp"

namespace tervalo::daiPlugin {
namespace {

// One scalar as yaml-cpp writes it: plain when that reads back as the same
// text, else double-quoted with escapes (line breaks included).
std::string scalar(const std::string &text) {
    YAML::Emitter emitter;
    emitter << text;
    return emitter.c_str();
}

// A preset name inside the flow list: plain for ordinary names, else
// double-quoted (commas and brackets would end the name or the list).
std::string listItem(const std::string &text) {
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_.-") == std::string::npos;
    if (plain) return text;
    YAML::Emitter emitter;
    emitter << YAML::DoubleQuoted << text;
    return emitter.c_str();
}

void line(std::string &yaml, const std::string &key, const std::string &value) {
    yaml += key + ": " + value + "\n";
}

} // namespace

std::string buildVioConfigYaml(const Configuration &c) {
    std::vector<std::string> presets = c.parameterSets;
    if (c.fastVio) presets.push_back("fast-vio");

    std::string yaml;
    if (!c.useStereo) line(yaml, "useStereo", "False");
    if (c.useFeatureTracker) line(yaml, "depthErrorScale", "0.1");
    if (c.useSlam) {
        line(yaml, "useSlam", "True");
        if (c.keyframeCandidateEveryNthFrame < 1) {
            reportAndThrow("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        }
        // With the feature tracker the device scripts pick the candidates.
        line(yaml, "keyframeCandidateInterval",
             c.useFeatureTracker ? "0" : std::to_string(c.keyframeCandidateEveryNthFrame));
        if (!c.mapLoadPath.empty()) {
            line(yaml, "mapLoadPath", scalar(c.mapLoadPath));
            presets.push_back("relocalization");
        } else if (!c.aprilTagPath.empty()) {
            line(yaml, "aprilTagPath", scalar(c.aprilTagPath));
            presets.push_back("april-tags");
        }
        if (!c.mapSavePath.empty()) {
            line(yaml, "mapSavePath", scalar(c.mapSavePath));
            line(yaml, "computeStereoPointCloud", "True");
            line(yaml, "stereoPointCloudMaxDepth", "3.0");
            if (c.inputResolution == "800p") line(yaml, "stereoPointCloudStride", "10");
        }
    }
    if (c.lowLatency) presets.push_back("low-latency");
    if (alreadyRectified(c)) line(yaml, "alreadyRectified", "True");
    if (c.useVioAutoExposure) line(yaml, "aeEnabled", "True");
    for (const auto &[key, value] : c.internalParameters) {
        if (key == "isRae" || key == "useRaeBackCameras") continue;
        line(yaml, scalar(key), scalar(value));
    }
    yaml += "parameterSets: [";
    for (std::size_t i = 0; i < presets.size(); ++i) {
        if (i > 0) yaml += ",";
        yaml += listItem(presets[i]);
    }
    yaml += "]\n";
    return yaml;
}

} // namespace tervalo::daiPlugin
