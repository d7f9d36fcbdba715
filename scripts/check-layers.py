#!/usr/bin/env python3
"""Checks that the source folders form a stack: a file may include headers of
its own folder and of folders below it in FLOORS, never of a folder above.
A file belongs to the longest FLOORS entry that prefixes its path. Tests,
examples and benchmarks may include anything. Exit status 1 lists the
offending includes."""
import os
import re
import subprocess
import sys

# Lowest first.
FLOORS = [
    'api/include', 'util', 'config', 'tracker/camera', 'tracker/frame', 'robust', 'tracker',
    'tracker/descriptors', 'slam/problem', 'aft/solver_interfaces', 'aft/factors', 'aft/solver',
    'reconstruction', 'slam/map', 'slam/map_points', 'slam/loop_closure', 'slam/icp', 'slam/apriltag', 'slam',
    'odometry/ekf', 'odometry/visual_update',
    'odometry/sensors', 'odometry', 'aft', 'recorder', 'api', 'replay', 'wrappers',
]
FREE = ('tests/', 'examples/', 'benchmarks/', 'codegen/')


def floor_of(path):
    best = None
    for index, folder in enumerate(FLOORS):
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(FLOORS[best]):
                best = index
    return best


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    os.chdir(root)
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    files = subprocess.check_output(['git', 'ls-files', '-co', '--exclude-standard']).decode().split()
    bad = []
    for path in files:
        if not path.endswith(('.cpp', '.hpp', '.h')) or path.startswith(FREE):
            continue
        own = floor_of(path)
        if own is None:
            continue
        with open(path, encoding='utf-8') as f:
            text = f.read()
        for target in include.findall(text):
            resolved = 'api/include/' + target if target.startswith('tervalo/') else target
            other = floor_of(resolved)
            if other is not None and other > own:
                bad.append(f'{path}: includes {target} ({FLOORS[own]} is below {FLOORS[other]})')
    for line in bad:
        print(line)
    print(f'{len(bad)} includes go up the folder stack')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
