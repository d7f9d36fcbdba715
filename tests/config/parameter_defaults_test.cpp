/*
 * Checks the table that describes the settings against a golden list of names, kinds, defaults and
 * enum values. Three lists run in parallel: entry i of the golden list, of table.settings and of
 * the pointers from settingFields() describe the same setting. The table holds a setting's name as
 * a digest, so a name is confirmed by matching the golden key against it. The pointers lead into
 * the record they were made from, which must stay alive while they are used. Further tests cover
 * the order of the reader's items, the binding of members, copying and the selectors by pose kind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/parameter_parser.hpp"
#include "config/parameter_table.hpp"
#include "config/parameters.hpp"
#include "parameter_golden.hpp"

namespace {

using odometry::Parameters;
using odometry::SettingKind;

// Which block of the record a field lies in, from its address.
std::string blockOf(const Parameters &p, const void *field) {
    const auto *address = static_cast<const std::uint8_t *>(field);
    auto inside = [&](const auto &block) {
        const auto *start = reinterpret_cast<const std::uint8_t *>(&block);
        // The end is exclusive: an address at start + sizeof(block) belongs to whatever follows.
        // This works because the blocks are members of the record itself; a string or vector field
        // is found by its own address, not by that of its contents.
        return address >= start && address < start + sizeof(block);
    };
    if (inside(p.odometry)) return "odometry";
    if (inside(p.tracker)) return "tracker";
    if (inside(p.slam)) return "slam";
    // The expected block counts below have no such name, so a single field elsewhere in the record
    // makes them fail.
    return "outside";
}

TEST(ParameterDefaults, MatchGoldenDump) {
    const std::vector<test::GoldenSetting> golden = test::loadGoldenDefaults();
    const odometry::ParameterTable &table = odometry::parameterTable();
    Parameters p;
    const std::vector<void *> fields = odometry::settingFields(p);
    // The sizes must agree before the loop, which indexes the three lists with the same i.
    ASSERT_EQ(golden.size(), 762u);
    ASSERT_EQ(table.settings.size(), golden.size());
    ASSERT_EQ(fields.size(), golden.size());

    for (std::size_t i = 0; i < golden.size(); ++i) {
        const test::GoldenSetting &row = golden[i];
        const odometry::SettingDefinition &definition = table.settings[i];
        SCOPED_TRACE("setting #" + std::to_string(i) + " " + row.block + "." + row.key);
        EXPECT_TRUE(ParameterParser::digestMatches(definition.digest, row.key));
        EXPECT_EQ(test::kindName(definition.kind), row.kind);
        EXPECT_EQ(blockOf(p, fields[i]), row.block);
        // The record was just constructed, so the field still holds its default.
        EXPECT_TRUE(test::fieldHolds(definition.kind, fields[i], row.value, row.enumValues));
        if (definition.kind == SettingKind::Enum) {
            ASSERT_EQ(definition.enumCount, row.enumValues.size());
            for (std::size_t v = 0; v < row.enumValues.size(); ++v) {
                // The value digests of the enums share one list. The first enum has 4 values at 0
                // to 3, so the second has enumFirst 4 and its value v = 2 is entry 6.
                EXPECT_TRUE(ParameterParser::digestMatches(
                    table.enumValues[definition.enumFirst + v], row.enumValues[v]))
                    << row.enumValues[v];
            }
        } else {
            EXPECT_EQ(definition.enumCount, 0);
        }
    }
}

TEST(ParameterDefaults, KindAndBlockCounts) {
    const odometry::ParameterTable &table = odometry::parameterTable();
    Parameters p;
    const std::vector<void *> fields = odometry::settingFields(p);
    std::map<std::string, int> kinds;
    std::map<std::string, int> blocks;
    for (std::size_t i = 0; i < table.settings.size(); ++i) {
        ++kinds[test::kindName(table.settings[i].kind)];
        ++blocks[blockOf(p, fields[i])];
    }
    // These add up to 762, the number of settings, as do the block counts 397 + 143 + 222. Adding
    // a setting therefore changes one number in each map, besides the total in the golden test.
    const std::map<std::string, int> expectedKinds = {
        {"bool", 229},  {"int", 70},        {"unsigned", 88},      {"float", 130},
        {"double", 187}, {"string", 24},    {"enum", 18},          {"list<int>", 5},
        {"list<double>", 9}, {"list<string>", 2}};
    // Comparing whole maps also catches a kind that is not expected, since it would be an extra
    // key.
    EXPECT_EQ(kinds, expectedKinds);
    const std::map<std::string, int> expectedBlocks = {
        {"odometry", 397}, {"tracker", 143}, {"slam", 222}};
    EXPECT_EQ(blocks, expectedBlocks);
}

TEST(ParameterDefaults, EnumValueCounts) {
    const odometry::ParameterTable &table = odometry::parameterTable();
    std::vector<int> counts;
    // The index at which the next enum's values must begin: 0, then 4, then 7 for the first counts
    // 4 and 3.
    int next = 0;
    for (const odometry::SettingDefinition &definition : table.settings) {
        if (definition.kind != SettingKind::Enum) continue;
        counts.push_back(definition.enumCount);
        // The value digests of the enums follow one another without gaps.
        EXPECT_EQ(definition.enumFirst, next);
        next += definition.enumCount;
    }
    EXPECT_EQ(counts, (std::vector<int>{4, 3, 2, 3, 3, 9, 4, 2, 5, 3, 4, 4, 7, 3, 4, 9, 2, 3}));
    EXPECT_EQ(next, 74);
    // Equal to the final `next`, so no digest is left over behind the last enum.
    EXPECT_EQ(table.enumValues.size(), 74u);
}

// Walks the reader's items in order and notes, for a deprecated name, which setting came before
// it. Several deprecated names in a row share that setting, as the robot2d ones do after
// visualZeroVelocityUpdates.
TEST(ParameterDefaults, ReaderOrderAndDeprecatedNames) {
    // Each deprecated name with the setting read right before it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"maxLeadingImuCount", "imuSyncLeaderSamples"},
        {"sampleSyncAbsolutePoseBufferSize", "maxQueuedPoses"},
        {"robot2dEnabled", "visualZeroVelocityUpdates"},
        {"robot2dZVelocityR", "visualZeroVelocityUpdates"},
        {"robot2dMaxAngleToGravityDegrees", "visualZeroVelocityUpdates"},
        {"robot2dDetectionSeconds", "visualZeroVelocityUpdates"},
        {"processingQueueSize", "rngSeed"},
        {"secondImuToCameraShiftSeconds", "timeShiftSeconds"},
        {"trackingStatusRecoverWindowSeconds", "trackingQualityVisualUpdateWindowBase"},
        {"trackingStatusRecoverWindowBase", "trackingQualityVisualUpdateWindowBase"},
        {"trackingStatusInitThreshold", "trackingQualityStartThreshold"},
        {"trackingStatusMinInitWindowFraction", "trackingQualityMinStartSeconds"},
        {"trackingStatusMaxFailureRate", "trackingQualityVisualUpdatePenaltyRate"},
        {"useLegacyGnss", "useGnss"},
        {"gnssOrigin", "globalAltitudeVarianceScale"},
        {"vpsRansacEnabled", "vpsValue16"},
        {"vpsRelocalizationAglToInlierThreshold", "vpsValue22"},
        {"vpsUsePrecomputedKeypoints", "vpsValue25"},
        {"vpsAltitudeMapLoadRadius", "vpsValue30"},
        {"vpsAltitudeMapZoomLevel", "vpsValue30"},
        {"convertVideoToGray", "suppressVioOutputs"},
        {"aeIntegrationTime", "aeBrightnessTolerance"},
        {"aeMinDeltaTime", "aeBrightnessTolerance"},
        {"visualStationarityMovementThreshold", "visualStationarityAngleDegrees"},
        {"visualStationarityFrameCountThreshold", "visualStationarityStillFraction"},
        {"gfttMinResponse", "gfttHarrisK"},
        {"useNextGenVio", "useAft"},
        {"useNextGen", "useAftSolver"},
        {"useAbsolutePositionPrior", "aftFixSharedKeyFrames"},
        {"absolutePositionPriorUncertaintyFactor", "aftFixSharedKeyFrames"},
        {"absolutePositionPriorForce2d", "aftFixSharedKeyFrames"},
        {"absolutePosePriorUncertaintyFactor", "aftFixSharedKeyFrames"},
        {"loopClosureTargetMaxDistanceMultiplier", "mergeDuplicateMapPoints"},
        {"loopClosureTargetAssumedDistance", "mergeDuplicateMapPoints"},
    };
    const odometry::ParameterTable &table = odometry::parameterTable();
    const std::vector<test::GoldenSetting> golden = test::loadGoldenDefaults();
    std::vector<std::pair<std::string, std::string>> found;
    int nextSetting = 0;
    // Stays -1 until the first setting has been seen; a deprecated name before that stops the test
    // instead of indexing the table with -1.
    int lastSetting = -1;
    int aliases = 0;
    for (const odometry::ReaderItem &item : table.readerItems) {
        switch (item.type) {
        case odometry::ReaderItemType::Setting:
            // Every setting once, in record order.
            EXPECT_EQ(item.setting, nextSetting);
            // lastSetting takes the old value: after the first setting it is 0 and nextSetting is
            // 1.
            lastSetting = nextSetting++;
            break;
        case odometry::ReaderItemType::Deprecated: {
            ASSERT_GE(lastSetting, 0);
            // Remains when no golden key fits the digest, so the mismatch shows up when the lists
            // are compared.
            std::string before = "?";
            // The table gives the setting's digest, not its name, so the golden keys are tried
            // against it one after another.
            for (const auto &row : golden) {
                if (ParameterParser::digestMatches(table.settings[lastSetting].digest, row.key)) {
                    before = row.key;
                }
            }
            found.emplace_back(item.deprecatedName, before);
            break;
        }
        // Counted and otherwise passed over, so an alias does not change which setting counts as
        // the last.
        case odometry::ReaderItemType::Alias: ++aliases; break;
        }
    }
    // Together with the index check in the loop, this shows that no setting is missing or
    // repeated.
    EXPECT_EQ(nextSetting, 762);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(aliases, 3);
}

TEST(ParameterDefaults, FieldsAreTheNamedMembers) {
    // The table's field binding agrees with the member names, one or more per kind and block.
    const std::vector<test::GoldenSetting> golden = test::loadGoldenDefaults();
    auto indexOf = [&](const std::string &key) {
        for (std::size_t i = 0; i < golden.size(); ++i) {
            if (golden[i].key == key) return i;
        }
        ADD_FAILURE() << key;
        // Lets the test go on with the other members after the failure is recorded. Spelled as
        // std::size_t so that both returns deduce the same type.
        return std::size_t{0};
    };
    Parameters p;
    const std::vector<void *> fields = odometry::settingFields(p);
    const std::vector<std::pair<std::string, void *>> members = {
        {"parameterSets", &p.odometry.parameterSets},
        {"extendParameterSets", &p.odometry.extendParameterSets},
        {"trackSamplingMethod", &p.odometry.trackSamplingMethod},
        {"cameraTrailLength", &p.odometry.cameraTrailLength},
        {"maxQueuedFrames", &p.odometry.maxQueuedFrames},
        {"depthErrorScale", &p.odometry.depthErrorScale},
        {"maxGnssUncertainty", &p.odometry.maxGnssUncertainty},
        {"initialPosition", &p.odometry.initialPosition},
        {"videoCodecOptions", &p.odometry.videoCodecOptions},
        {"aeAllowedExposureValues", &p.odometry.aeAllowedExposureValues},
        {"useStereo", &p.tracker.useStereo},
        {"cameraOverlapMode", &p.tracker.cameraOverlapMode},
        {"pointCloudStride", &p.tracker.pointCloudStride},
        {"pointCloudMaxDepth", &p.tracker.pointCloudMaxDepth},
        {"keyFrameStereoDepth", &p.tracker.keyFrameStereoDepth},
        {"occlusionBrightness", &p.tracker.occlusionBrightness},
        {"delayFrames", &p.slam.delayFrames},
        {"useSlam", &p.slam.useSlam},
        {"slamModeA", &p.slam.slamModeA},
        {"poseTrailPath", &p.slam.poseTrailPath},
        {"fixedCameraIds", &p.slam.fixedCameraIds},
    };
    for (const auto &[key, address] : members) {
        // Compares addresses rather than values: two fields of the same block, kind and default,
        // if swapped in the table, would still pass the golden test.
        EXPECT_EQ(fields[indexOf(key)], address) << key;
    }
    EXPECT_EQ(p.odometry.trackSamplingMethod,
              int(odometry::ParametersOdometry::TrackSamplingMethod::OBSERVATION_SCORE));
}

TEST(ParameterDefaults, LeadingPartAndCopies) {
    Parameters p;
    EXPECT_EQ(p.verbosity, 1);
    // A tolerance of 0 demands the exact identity, not one within rounding.
    EXPECT_TRUE(p.imuToOutput.isIdentity(0.0));
    EXPECT_TRUE(p.imuToMagnetometer.isIdentity(0.0));
    for (const Eigen::Vector3d *v : {&p.imuToGnss, &p.imuForward, &p.accelerometerAdditiveBias,
                                     &p.gyroscopeAdditiveBias, &p.magnetometerAdditiveBias}) {
        EXPECT_TRUE(v->isZero(0.0));
    }
    EXPECT_TRUE(p.lidars.empty());
    EXPECT_TRUE(p.calibrationJson.empty());

    p.lidars.push_back({2, Eigen::Matrix4d::Identity()});
    p.calibrationJson = "{}";
    p.odometry.parameterSets = {"aft-slam"};
    // The copy is then changed in its nested lists and strings while the original must keep its
    // values, so the two may share no state.
    Parameters copy = p;
    copy.lidars[0].model = 3;
    copy.lidars.push_back({});
    copy.calibrationJson += " ";
    copy.odometry.parameterSets.push_back("fast-vio");
    copy.slam.mapSavePath = "map.bin";
    EXPECT_EQ(p.lidars.size(), 1u);
    EXPECT_EQ(p.lidars[0].model, 2);
    EXPECT_EQ(p.calibrationJson, "{}");
    EXPECT_EQ(p.odometry.parameterSets, std::vector<std::string>{"aft-slam"});
    EXPECT_EQ(p.slam.mapSavePath, "");

    // The tracker block stands on its own with the same defaults.
    const odometry::ParametersTracker tracker;
    EXPECT_EQ(tracker.maxTrackedFeatures, Parameters().tracker.maxTrackedFeatures);
    EXPECT_EQ(tracker.featureDetector, "FAST");
}

// The six fields hold different numbers, so a selector that returns the wrong one is caught.
TEST(ParameterDefaults, GlobalPoseKindSelectors) {
    Parameters p;
    p.odometry.maxGnssUncertainty = 1;
    p.odometry.maxExternalPoseUncertainty = 2;
    p.odometry.gnssPositionCovarianceScale = 3;
    p.odometry.externalPosePositionCovarianceScale = 4;
    p.odometry.gnssOrientationVarianceScale = 5;
    p.odometry.externalPoseOrientationVarianceScale = 6;
    // Kind 0 selects the GNSS fields (1, 3, 5); the others tried here, -1 included, select the
    // external pose fields (2, 4, 6).
    for (int kind : {0, 1, 2, -1}) {
        const bool gnss = kind == 0;
        EXPECT_EQ(p.maxGlobalPoseUncertainty(kind), gnss ? 1 : 2) << kind;
        EXPECT_EQ(p.positionCovarianceScale(kind), gnss ? 3 : 4) << kind;
        EXPECT_EQ(p.orientationVarianceScale(kind), gnss ? 5 : 6) << kind;
    }
}

} // namespace
