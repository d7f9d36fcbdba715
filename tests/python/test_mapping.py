"""The mapping submodule from Python: mapper outputs delivered to a replay's
mapper callback, their maps, key frames, frame sets, frames, point clouds
and meshes, and what each access copies."""

import gc

import numpy as np
import pytest

import tervalo
import tervalo_testing as testing

FRAMES = 12
mapping = tervalo.mapping


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """Every mapper output of a replay whose core maps each frame set."""
    folder = str(tmp_path_factory.mktemp("mapping") / "recording")
    testing.writeRecording(folder, FRAMES, True)
    received = []
    replay = testing.makeMappingReplay(folder, received.append)
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    return received


def test_outputs_arrive_in_order_with_a_final_one(outputs):
    assert len(outputs) == FRAMES + 1
    assert all(isinstance(o, mapping.MapperOutput) for o in outputs)
    assert [o.finalMap for o in outputs] == [False] * FRAMES + [True]
    last = outputs[-1]
    ids = list(last.map.keyFrames.keys())
    assert ids == list(range(1, FRAMES + 1))
    assert [k.id for k in last.map.keyFrames.values()] == ids
    # Each output lists its new key frame (newest first) and map point.
    assert outputs[3].updatedKeyFrames == [4]
    assert outputs[3].updatedMapPoints == [4]
    assert last.updatedKeyFrames == []
    assert outputs[3].updatedKeyFrames is not outputs[3].updatedKeyFrames
    assert sorted(last.map.mapPoints) == ids
    point = last.map.mapPoints[5]
    assert isinstance(point, tervalo.Vector3d) and (point.x, point.y, point.z) == (5, 0, 3)


def test_point_clouds_as_arrays(outputs):
    key_frame = outputs[-1].map.keyFrames[3]
    cloud = key_frame.pointCloud
    assert isinstance(cloud, mapping.PointCloud)
    assert cloud.size() == 4 and not cloud.empty()
    positions = cloud.getPositionData()
    assert positions.shape == (4, 3) and positions.dtype == np.float32
    assert positions[2].tolist() == [2.0, 1.0, 2.0]
    # A new array every call; writing into one changes nothing else.
    positions[0, 0] = 99
    assert cloud.getPositionData()[0, 0] == 0
    assert not cloud.hasNormals()
    assert cloud.getNormalData().shape == (4, 3)
    assert cloud.hasColors()
    colors = cloud.getRGB24Data()
    assert colors.dtype == np.uint8 and colors.shape == (4, 3)
    assert colors[3].tolist() == cloud.getRGB24(3) == [30, 30, 30]
    assert cloud.getPosition(1).y == 0.5
    with pytest.raises(IndexError, match="invalid vector subscript"):
        cloud.getPosition(4)
    with pytest.raises(IndexError):
        cloud.getNormal(0)
    with pytest.raises(TypeError):
        cloud.getPosition(-1)


def test_mesh_as_arrays(outputs):
    assert outputs[1].mesh is None
    mesh = outputs[-1].mesh
    assert isinstance(mesh, mapping.Mesh)
    assert not mesh.empty() and not mesh.hasNormals()
    assert (mesh.vertexCount(), mesh.normalCount(), mesh.faceCount()) == (4, 0, 2)
    positions = mesh.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (4, 3)
    assert positions[3].tolist() == [1.0, 1.0, 0.0]
    faces = mesh.getFaceVertices()
    assert faces.dtype == np.uint32 and faces.tolist() == [[0, 1, 2], [1, 3, 2]]
    assert mesh.getNormalData().shape == (0, 3)
    assert mesh.getFaceNormals().shape == (2, 3)


def test_frames_and_their_lifetimes(outputs):
    first, later = outputs[0], outputs[-1]
    frame_set = first.map.keyFrames[1].frameSet
    assert isinstance(frame_set, mapping.FrameSet)
    primary = frame_set.primaryFrame
    assert isinstance(primary, mapping.Frame)
    # The first output of a key frame carries its images; later ones do not.
    assert primary.image is not None and primary.image.getWidth() == 64
    assert later.map.keyFrames[1].frameSet.primaryFrame.image is None
    assert primary.depthScale == -1.0
    assert frame_set.depthFrame is None
    assert len(primary.sparseFeatures) == 1
    feature = primary.sparseFeatures[0]
    assert feature.id == 1 and feature.pixelCoordinates.x == 20
    assert primary.visualMarkers == []
    # The camera pose keeps its frame alive.
    pose = later.map.keyFrames[2].frameSet.primaryFrame.cameraPose
    gc.collect()
    assert pose.pose.position.x == pytest.approx(0.2)
    assert later.map.keyFrames[2].angularVelocity.z == 0


def test_queries_and_errors(outputs):
    frame_set = outputs[0].map.keyFrames[1].frameSet
    with pytest.raises(RuntimeError, match="getAlignedDepthFrame called with null target"):
        frame_set.getAlignedDepthFrame(None)
    with pytest.raises(RuntimeError, match="getAlignedDepthFrame called with null depth frame"):
        frame_set.getAlignedDepthFrame(frame_set.primaryFrame)
    with pytest.raises(RuntimeError, match="getUndistortedFrame called with null distortedFrame"):
        frame_set.getUndistortedFrame(None)
    with pytest.raises(TypeError):
        frame_set.getUndistortedFrame(frame=frame_set.primaryFrame)
    with pytest.raises(TypeError, match="No constructor defined"):
        mapping.MapperOutput()
    with pytest.raises(AttributeError):
        outputs[0].finalMap = True


def test_real_slam_feeds_the_mapper(tmp_path):
    """With `useSlam` the session's own SLAM delivers the outputs: key frames
    grow during the replay and the final output comes last, once."""
    folder = str(tmp_path / "recording")
    testing.writeRecording(folder, 60, True)
    received = []
    replay = tervalo.Replay(folder, received.append, {"useStereo": True, "useSlam": True})
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    finals = [output.finalMap for output in received]
    assert finals.count(True) == 1 and finals[-1]
    counts = [len(output.map.keyFrames) for output in received[:-1]]
    assert max(counts) >= 2
    for output in received[:-1]:
        ids = list(output.map.keyFrames.keys())
        assert ids == sorted(ids)
        assert [k.id for k in output.map.keyFrames.values()] == ids
