#!/usr/bin/env python3
"""Checks that the source folders form a stack: a file may include headers of
its own folder and of folders below it in FLOORS, never of a folder above.
A file belongs to the longest FLOORS entry that prefixes its path. Tests,
examples and benchmarks may include anything. Each top-level folder is one
run of FLOORS, so that the top-level folders form the same stack.

With --link-graph FILE (written by CMake into the build folder) it checks the
declared link graph instead: no cycle; no library linking a library above it
or a test, example or benchmark target; every link backed by an include of
the linked library's headers (a public header stands for the libraries
whose own files include it); and every library whose headers a library
includes reachable through its links.

Exit status 1 lists the faults."""
import argparse
import os
import re
import subprocess
import sys

# Lowest first.
FLOORS = [
    'include', 'util', 'config', 'robust', 'tracker/camera', 'tracker/frame', 'tracker',
    'tracker/descriptors', 'least_squares/problem', 'least_squares/solver_interfaces',
    'least_squares/factors', 'least_squares/solver',
    'reconstruction', 'slam/map', 'slam/map_points', 'slam/loop_closure', 'slam/icp', 'slam/apriltag', 'slam',
    'odometry/ekf', 'odometry/visual_update',
    'odometry/sensors', 'odometry', 'aft', 'recorder', 'api', 'replay', 'wrappers',
]
# Top-level folders that still hold floors of two places in the stack.
SPLIT_FOLDERS = set()
FREE = ('tests/', 'examples/', 'benchmarks/', 'codegen/')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_ENDINGS = ('.cpp', '.cc', '.c')
HEADER_ENDINGS = ('.hpp', '.h')


def floor_of(path):
    best = None
    for index, folder in enumerate(FLOORS):
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(FLOORS[best]):
                best = index
    return best


def split_top_level_folders():
    """Faults of FLOORS: top-level folders cut into several runs, or named in
    SPLIT_FOLDERS although they are one run."""
    runs = {}
    previous = None
    for folder in FLOORS:
        top = folder.split('/')[0]
        if top != previous:
            runs[top] = runs.get(top, 0) + 1
        previous = top
    faults = []
    for top, count in runs.items():
        if count > 1 and top not in SPLIT_FOLDERS:
            faults.append(f'FLOORS: {top}/ is cut into {count} runs of the stack')
    for top in sorted(SPLIT_FOLDERS):
        if runs.get(top, 0) <= 1:
            faults.append(f'SPLIT_FOLDERS: {top}/ is one run of the stack; take it out of the set')
    return faults


def check_includes():
    include_root = FLOORS[0] + '/'
    files = subprocess.check_output(['git', 'ls-files', '-co', '--exclude-standard']).decode().split()
    bad = split_top_level_folders()
    for path in files:
        if not path.endswith(('.cpp', '.hpp', '.h')) or path.startswith(FREE):
            continue
        own = floor_of(path)
        if own is None:
            continue
        with open(path, encoding='utf-8') as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            resolved = include_root + target if target.startswith('tervalo/') else target
            other = floor_of(resolved)
            if other is not None and other > own:
                bad.append(f'{path}: includes {target} ({FLOORS[own]} is below {FLOORS[other]})')
    for line in bad:
        print(line)
    print(f'{len(bad)} includes go up the folder stack')
    return 1 if bad else 0


class LinkGraph:
    """The targets of a build as CMake declared them, with the headers each
    one owns and includes."""

    def __init__(self, path, root):
        self.root = os.path.realpath(root)
        self.targets = {}
        self.include_dirs = []
        current = None
        with open(path, encoding='utf-8') as f:
            for line in f:
                kind, _, rest = line.rstrip('\n').partition('\t')
                if kind == 'target':
                    name, kind_of_target = rest.split('\t')
                    current = {'type': kind_of_target, 'sources': [], 'roots': [], 'links': []}
                    self.targets[name] = current
                elif kind == 'include':
                    self.include_dirs.append(os.path.realpath(rest))
                elif kind in ('source', 'root'):
                    current[kind + 's'].append(os.path.realpath(rest))
                elif kind == 'link':
                    current['links'].append(rest)
        self.project = {name for name, t in self.targets.items()
                        if any(self.inside(p) for p in t['sources'] + t['roots'])}
        self.area_roots = sorted(((root, name) for name in self.project
                                  for root in self.targets[name]['roots']),
                                 key=lambda entry: -len(entry[0]))
        self.included = {}

    def inside(self, path):
        return path == self.root or path.startswith(self.root + os.sep)

    def relative(self, path):
        return os.path.relpath(path, self.root) if self.inside(path) else None

    def is_free(self, name):
        paths = [self.relative(p) for p in self.targets[name]['sources']]
        paths = [p for p in paths if p is not None]
        return bool(paths) and all(p.startswith(FREE) for p in paths)

    def is_public(self, path):
        relative = self.relative(path)
        return relative is not None and floor_of(relative) == 0

    def owner(self, path):
        """The library whose header `path` is; public headers are nobody's."""
        if self.is_public(path):
            return None
        for root, name in self.area_roots:
            if path.startswith(root + os.sep):
                return name
        return None

    def includes_of(self, path):
        """The project files that `path` includes, resolved as the compiler
        would (its own folder first, then the include folders)."""
        if path not in self.included:
            found = []
            try:
                with open(path, encoding='utf-8') as f:
                    text = f.read()
            except OSError:
                text = ''
            for name in INCLUDE.findall(text):
                for folder in [os.path.dirname(path)] + self.include_dirs:
                    candidate = os.path.realpath(os.path.join(folder, name))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            self.included[path] = found
        return self.included[path]

    def files_of(self, name):
        """Sources, owned headers, and the unowned headers they reach."""
        files = [p for p in self.targets[name]['sources'] if os.path.isfile(p)]
        for root in self.targets[name]['roots']:
            for folder, _, names in os.walk(root):
                for file_name in names:
                    path = os.path.join(folder, file_name)
                    if file_name.endswith(HEADER_ENDINGS) and self.owner(path) == name:
                        files.append(path)
        seen = set(files)
        pending = list(files)
        while pending:
            for header in self.includes_of(pending.pop()):
                if header not in seen and self.owner(header) is None and self.inside(header):
                    seen.add(header)
                    pending.append(header)
        return seen

    def project_links(self, name):
        return [link for link in self.targets[name]['links'] if link in self.project]

    def floor(self, name, files):
        floors = [floor_of(self.relative(p)) for p in files if self.relative(p) is not None]
        floors = [f for f in floors if f is not None]
        return max(floors) if floors else None

    def reachable(self, name):
        seen = set()
        pending = [name]
        while pending:
            for link in self.project_links(pending.pop()):
                if link not in seen:
                    seen.add(link)
                    pending.append(link)
        return seen

    def cycle(self):
        """One cycle of the link graph as a list of names, or None."""
        state = {}
        path = []

        def visit(name):
            state[name] = 'open'
            path.append(name)
            for link in self.project_links(name):
                if state.get(link) == 'open':
                    return path[path.index(link):] + [link]
                if link not in state:
                    found = visit(link)
                    if found:
                        return found
            state[name] = 'done'
            path.pop()
            return None

        for name in sorted(self.project):
            if name not in state:
                found = visit(name)
                if found:
                    return found
        return None


def check_links(graph_path, root):
    graph = LinkGraph(graph_path, root)
    faults = []
    found = graph.cycle()
    if found:
        faults.append('the link graph has a cycle: ' + ' -> '.join(found))
    files = {name: graph.files_of(name) for name in graph.project}
    floors = {name: graph.floor(name, files[name]) for name in graph.project}
    # A public header stands for the libraries that implement the public
    # interface: those whose own files include it.
    public = {}
    for name in graph.project:
        for path in files[name]:
            if graph.owner(path) == name or path in graph.targets[name]['sources']:
                for header in graph.includes_of(path):
                    if graph.is_public(header):
                        public.setdefault(header, set()).add(name)
    for name in sorted(graph.project):
        if graph.is_free(name):
            continue
        headers = set()
        for path in files[name]:
            headers.update(graph.includes_of(path))
        owners = {graph.owner(h) for h in headers} - {None, name}
        implementing = set().union(*(public.get(h, set()) for h in headers)) - {name}
        for link in graph.project_links(name):
            if graph.is_free(link):
                faults.append(f'{name} links {link}, a test, example or benchmark target')
                continue
            if floors[name] is not None and floors[link] is not None and floors[link] > floors[name]:
                faults.append(f'{name} links {link}, which is above it '
                              f'({FLOORS[floors[name]]} is below {FLOORS[floors[link]]})')
            if link not in owners and link not in implementing:
                faults.append(f'{name} links {link} but includes none of its headers')
        reachable = graph.reachable(name)
        for owner in sorted(owners - reachable):
            faults.append(f'{name} includes headers of {owner} but does not link it')
    for line in faults:
        print(line)
    print(f'{len(faults)} faults in the link graph of {len(graph.project)} targets')
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(description='Checks the layer stack of the source folders.')
    parser.add_argument('root', nargs='?', default=os.path.join(os.path.dirname(__file__), '..'))
    parser.add_argument('--link-graph', help='the link graph file of a build folder')
    args = parser.parse_args()
    if args.link_graph:
        return check_links(os.path.realpath(args.link_graph), args.root)
    os.chdir(args.root)
    return check_includes()


if __name__ == '__main__':
    sys.exit(main())
