#!/usr/bin/env python3
"""Generates the settings blocks and the parameter reader's tables.

Reads codegen/parameter_definitions (the one source of truth for the settings
of odometry::Parameters and for the named parameter sets) and writes:

  generated_parameter_blocks.hpp  the three block structs with their defaults
  generated_parameter_table.cpp   the reader's ordered item table, the enum
                                  value digests, the set table and the
                                  binding of table entries to record fields

Names of settings, enum values and sets appear in the table only as salted
SHA-256 digests; the salt is read from config/key_salt.hpp so that it stays
the same as ParameterParser's. Only the standard library is used.
"""

import argparse
import hashlib
import os
import re
import sys

BLOCKS = [
    ("odometry", "ParametersOdometry"),
    ("tracker", "ParametersTracker"),
    ("slam", "ParametersSlam"),
]

# Kind in the definitions file -> (C++ type, SettingKind enumerator).
KINDS = {
    "bool": ("bool", "Bool"),
    "int": ("int", "Int"),
    "unsigned": ("unsigned", "Unsigned"),
    "float": ("float", "Float"),
    "double": ("double", "Double"),
    "string": ("std::string", "String"),
    "enum": ("int", "Enum"),
    "list<int>": ("std::vector<int>", "IntList"),
    "list<double>": ("std::vector<double>", "DoubleList"),
    "list<string>": ("std::vector<std::string>", "StringList"),
}

SET_KINDS = {"bool", "int", "unsigned", "float", "double", "enum"}

NAME_RE = re.compile(r"^[a-z][A-Za-z0-9]*$")
ENUM_VALUE_RE = re.compile(r"^[A-Z][A-Z0-9_]*$")
SET_NAME_RE = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)*$")
INT_RE = re.compile(r"^-?[0-9]+$")
REAL_RE = re.compile(r"^-?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$")
TOKEN_RE = re.compile(r'"[^"]*"|\[[^\]]*\]|\S+')


class DefinitionError(Exception):
    pass


class Setting:
    def __init__(self, index, block, name, kind, default, enum_values, line):
        self.index = index
        self.block = block
        self.name = name
        self.kind = kind
        self.default = default
        self.enum_values = enum_values
        self.line = line
        self.heading = None


class ParameterSet:
    def __init__(self, names, line):
        self.names = names
        self.line = line
        self.assignments = []  # (setting, value text, line)


def fail(line, message):
    raise DefinitionError("parameter_definitions:%d: %s" % (line, message))


def read_salt(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r'#define\s+TERVALO_KEY_SALT\s+"([A-Za-z0-9]+)"', text)
    if not match:
        raise DefinitionError("%s: no TERVALO_KEY_SALT literal" % path)
    return match.group(1)


def check_int(text, line, low, high):
    if not INT_RE.match(text):
        fail(line, "not an integer: %s" % text)
    value = int(text)
    if value < low or value > high:
        fail(line, "integer out of range: %s" % text)
    return value


def check_real(text, line):
    if not REAL_RE.match(text):
        fail(line, "not a number: %s" % text)
    return text


def check_scalar(kind, text, line):
    """Validates a scalar value text of the kind; returns it normalised."""
    if kind == "bool":
        if text not in ("true", "false"):
            fail(line, "not a boolean: %s" % text)
        return text
    if kind == "int":
        return str(check_int(text, line, -(2 ** 31), 2 ** 31 - 1))
    if kind == "unsigned":
        return str(check_int(text, line, 0, 2 ** 32 - 1))
    if kind in ("float", "double"):
        return check_real(text, line)
    raise AssertionError(kind)


def parse_string(text, line):
    if len(text) < 2 or not (text.startswith('"') and text.endswith('"')):
        fail(line, "a string default must be double-quoted: %s" % text)
    return text[1:-1]


def parse_list(kind, text, line):
    if not (text.startswith("[") and text.endswith("]")):
        fail(line, "a list default must be written [a,b,...]: %s" % text)
    body = text[1:-1]
    items = [] if body == "" else body.split(",")
    if kind == "list<string>":
        return [parse_string(item, line) for item in items]
    element = "int" if kind == "list<int>" else "double"
    return [check_scalar(element, item, line) for item in items]


def parse_definitions(path):
    settings = []
    items = []  # ("setting", index) | ("deprecated", name) | ("alias", name, index)
    sets = []
    by_name = {}
    keys = set()
    heading = None
    current_set = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, start=1):
        text = raw.rstrip()
        if text.strip() == "":
            continue
        if text.startswith("#"):
            heading = text[1:].strip()
            continue
        if text.startswith(" "):
            if current_set is None:
                fail(number, "an indented line must follow a set")
            match = re.match(r"^\s+(\S+)\s*=\s*(\S+)$", text)
            if not match:
                fail(number, "an assignment reads: <setting> = <value>")
            current_set.assignments.append((match.group(1), match.group(2), number))
            continue
        current_set = None
        tokens = TOKEN_RE.findall(text)
        head = tokens[0]
        if head == "deprecated":
            if len(tokens) != 2 or not NAME_RE.match(tokens[1]):
                fail(number, "deprecated <name>")
            if tokens[1] in keys:
                fail(number, "key defined twice: %s" % tokens[1])
            keys.add(tokens[1])
            items.append(("deprecated", tokens[1]))
        elif head == "alias":
            if len(tokens) != 3 or not NAME_RE.match(tokens[1]):
                fail(number, "alias <key> <setting>")
            if tokens[1] in keys:
                fail(number, "key defined twice: %s" % tokens[1])
            keys.add(tokens[1])
            items.append(("alias", tokens[1], tokens[2], number))
        elif head == "set":
            names = tokens[1:]
            if len(names) >= 2 and names[1] == "also":
                names = [names[0]] + names[2:]
            elif len(names) != 1:
                fail(number, "set <name> [also <name>...]")
            for name in names:
                if not SET_NAME_RE.match(name) or name == "none":
                    fail(number, "bad set name: %s" % name)
            current_set = ParameterSet(names, number)
            sets.append(current_set)
        elif head in [b for b, _ in BLOCKS]:
            if sets:
                fail(number, "settings must come before the sets")
            if len(tokens) < 4:
                fail(number, "<block> <name> <kind> <default> [<enum values>]")
            block, name, kind, default = tokens[:4]
            if not NAME_RE.match(name):
                fail(number, "bad setting name: %s" % name)
            if name in keys:
                fail(number, "key defined twice: %s" % name)
            if kind not in KINDS:
                fail(number, "unknown kind: %s" % kind)
            if settings and [b for b, _ in BLOCKS].index(block) < \
                    [b for b, _ in BLOCKS].index(settings[-1].block):
                fail(number, "blocks must come in record order")
            enum_values = None
            if kind == "enum":
                if len(tokens) != 5:
                    fail(number, "an enum lists its value names")
                enum_values = tokens[4].split(",")
                for value in enum_values:
                    if not ENUM_VALUE_RE.match(value):
                        fail(number, "bad enum value name: %s" % value)
                if len(set(enum_values)) != len(enum_values):
                    fail(number, "enum value named twice")
                if default not in enum_values:
                    fail(number, "enum default is not one of its values")
                value = enum_values.index(default)
            elif len(tokens) != 4:
                fail(number, "unexpected text after the default")
            elif kind == "string":
                value = parse_string(default, number)
            elif kind.startswith("list"):
                value = parse_list(kind, default, number)
            else:
                value = check_scalar(kind, default, number)
            setting = Setting(len(settings), block, name, kind, value, enum_values, number)
            setting.heading = heading
            heading = None
            keys.add(name)
            by_name[name] = setting
            settings.append(setting)
            items.append(("setting", setting.index))
        else:
            fail(number, "unknown row: %s" % head)

    resolved = []
    for item in items:
        if item[0] == "alias":
            target = by_name.get(item[2])
            if target is None:
                fail(item[3], "alias of an unknown setting: %s" % item[2])
            resolved.append(("alias", item[1], target.index))
        else:
            resolved.append(item)

    set_names = set()
    for parameter_set in sets:
        for name in parameter_set.names:
            if name in set_names:
                fail(parameter_set.line, "set named twice: %s" % name)
            set_names.add(name)
        assigned = set()
        checked = []
        for name, value, line in parameter_set.assignments:
            setting = by_name.get(name)
            if setting is None:
                fail(line, "unknown setting: %s" % name)
            if name in assigned:
                fail(line, "setting assigned twice in one set: %s" % name)
            assigned.add(name)
            if setting.kind not in SET_KINDS:
                fail(line, "sets cannot assign %s settings" % setting.kind)
            if setting.kind == "enum":
                if value not in setting.enum_values:
                    fail(line, "unknown value %s of %s" % (value, name))
                value = setting.enum_values.index(value)
            else:
                value = check_scalar(setting.kind, value, line)
            checked.append((setting, value))
        parameter_set.assignments = checked
    return settings, resolved, sets


def digest(salt, name):
    return hashlib.sha256((salt + name).encode("utf-8")).digest()


def digest_literal(salt, name):
    return "{{" + ",".join("0x%02x" % b for b in digest(salt, name)) + "}}"


def cpp_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 32 <= code < 127:
            out.append(ch)
        else:
            for byte in ch.encode("utf-8"):
                out.append('\\%03o' % byte)
    out.append('"')
    return "".join(out)


def real_literal(text, kind):
    literal = text
    if not re.search(r"[.eE]", literal):
        literal += ".0"
    return literal + ("f" if kind == "float" else "")


def default_initialiser(setting):
    kind = setting.kind
    value = setting.default
    if kind in ("bool", "int"):
        return value
    if kind == "unsigned":
        return value + "u"
    if kind in ("float", "double"):
        return real_literal(value, kind)
    if kind == "string":
        return cpp_string(value)
    if kind == "enum":
        return "int(%s::%s)" % (enum_type_name(setting), setting.enum_values[value])
    if kind == "list<string>":
        return "{" + ", ".join(cpp_string(v) for v in value) + "}"
    if kind == "list<double>":
        return "{" + ", ".join(real_literal(v, "double") for v in value) + "}"
    return "{" + ", ".join(value) + "}"


def enum_type_name(setting):
    return setting.name[0].upper() + setting.name[1:]


HEADER_NOTE = ("// Generated by codegen/generate_parameters.py from "
               "codegen/parameter_definitions: do not edit.\n")


def blocks_header(settings):
    out = [HEADER_NOTE,
           "// The three settings blocks of odometry::Parameters, plain aggregates whose\n"
           "// default member initialisers are the settings' defaults. Include\n"
           "// config/parameters.hpp rather than this file.\n",
           "#ifndef TERVALO_CONFIG_GENERATED_PARAMETER_BLOCKS_HPP\n",
           "#define TERVALO_CONFIG_GENERATED_PARAMETER_BLOCKS_HPP\n\n",
           "#include <string>\n#include <vector>\n\n",
           "namespace odometry {\n"]
    for block, struct_name in BLOCKS:
        members = [s for s in settings if s.block == block]
        out.append("\nstruct %s {\n" % struct_name)
        enums = [s for s in members if s.kind == "enum"]
        if enums:
            out.append("    // Value names of the enum settings; the fields hold the index as int.\n")
        for s in enums:
            out.append("    enum class %s : int { %s };\n"
                       % (enum_type_name(s), ", ".join(s.enum_values)))
        if enums:
            out.append("\n")
        for i, s in enumerate(members):
            if s.heading:
                if i > 0:
                    out.append("\n")
                out.append("    // %s\n" % s.heading)
            out.append("    %s %s = %s;\n" % (KINDS[s.kind][0], s.name, default_initialiser(s)))
        out.append("};\n")
    out.append("\n} // namespace odometry\n\n#endif\n")
    return "".join(out)


def table_source(salt, settings, items, sets):
    out = [HEADER_NOTE,
           "// The parameter reader's tables. Setting keys, enum value names and set\n"
           "// names are held only as salted digests.\n\n",
           '#include "config/parameter_table.hpp"\n\n',
           '#include "config/parameters.hpp"\n\n',
           "namespace odometry {\nnamespace {\n\n",
           "using K = SettingKind;\n\n"]

    out.append("const ParameterParser::KeyDigest enumValueDigests[] = {\n")
    enum_first = {}
    count = 0
    for s in settings:
        if s.kind == "enum":
            enum_first[s.index] = count
            for value in s.enum_values:
                out.append("    %s, // %d\n" % (digest_literal(salt, value), count))
                count += 1
    if count == 0:
        out.append("    {},\n")
    out.append("};\n\n")

    out.append("const SettingDefinition settingDefinitions[] = {\n")
    for s in settings:
        first = enum_first.get(s.index, 0)
        n = len(s.enum_values) if s.enum_values else 0
        out.append("    {%s, K::%s, %d, %d}, // %d\n"
                   % (digest_literal(salt, s.name), KINDS[s.kind][1], first, n, s.index))
    out.append("};\n\n")

    out.append("const ReaderItem readerItems[] = {\n")
    for item in items:
        if item[0] == "setting":
            out.append("    {ReaderItemType::Setting, %d, nullptr, {}},\n" % item[1])
        elif item[0] == "deprecated":
            out.append("    {ReaderItemType::Deprecated, 0, %s, {}},\n" % cpp_string(item[1]))
        else:
            out.append("    {ReaderItemType::Alias, %d, nullptr, %s},\n"
                       % (item[2], digest_literal(salt, item[1])))
    out.append("};\n\n")

    out.append("const ParameterParser::KeyDigest setNameDigests[] = {\n")
    for parameter_set in sets:
        for name in parameter_set.names:
            out.append("    %s,\n" % digest_literal(salt, name))
    if not sets:
        out.append("    {},\n")
    out.append("};\n\n")

    out.append("const SetAssignment setAssignments[] = {\n")
    total = 0
    for parameter_set in sets:
        for setting, value in parameter_set.assignments:
            integer, real32, real64 = "0", "0.0f", "0.0"
            if setting.kind == "bool":
                integer = "1" if value == "true" else "0"
            elif setting.kind == "enum":
                integer = str(value)
            elif setting.kind in ("int", "unsigned"):
                integer = value
            elif setting.kind == "float":
                real32 = real_literal(value, "float")
            else:
                real64 = real_literal(value, "double")
            out.append("    {%d, %s, %s, %s},\n" % (setting.index, integer, real32, real64))
            total += 1
    if total == 0:
        out.append("    {},\n")
    out.append("};\n\n")

    out.append("const ParameterSetDefinition setDefinitions[] = {\n")
    first_name = 0
    first_assignment = 0
    for parameter_set in sets:
        out.append("    {%d, %d, %d, %d},\n" % (first_name, len(parameter_set.names),
                                               first_assignment, len(parameter_set.assignments)))
        first_name += len(parameter_set.names)
        first_assignment += len(parameter_set.assignments)
    out.append("};\n\n")

    out.append("} // namespace\n\n")
    out.append("const ParameterTable &parameterTable() {\n")
    out.append("    static const ParameterTable table{\n")
    out.append("        std::span<const SettingDefinition>(settingDefinitions),\n")
    out.append("        std::span<const ReaderItem>(readerItems),\n")
    out.append("        std::span<const ParameterParser::KeyDigest>(enumValueDigests, %d),\n" % count)
    out.append("        std::span<const ParameterSetDefinition>(setDefinitions, %d),\n" % len(sets))
    out.append("        std::span<const ParameterParser::KeyDigest>(setNameDigests, %d),\n"
               % first_name)
    out.append("        std::span<const SetAssignment>(setAssignments, %d),\n" % total)
    out.append("    };\n    return table;\n}\n\n")

    out.append("std::vector<void *> settingFields(Parameters &parameters) {\n")
    out.append("    std::vector<void *> fields(%d);\n" % len(settings))
    for s in settings:
        out.append("    fields[%d] = &parameters.%s.%s;\n" % (s.index, s.block, s.name))
    out.append("    return fields;\n}\n\n")
    out.append("} // namespace odometry\n")
    return "".join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--definitions", required=True)
    parser.add_argument("--salt-header", required=True)
    parser.add_argument("--output-dir", required=True)
    args = parser.parse_args()
    try:
        salt = read_salt(args.salt_header)
        settings, items, sets = parse_definitions(args.definitions)
    except (DefinitionError, OSError) as error:
        print("generate_parameters.py: %s" % error, file=sys.stderr)
        return 1
    os.makedirs(args.output_dir, exist_ok=True)
    write_if_changed(os.path.join(args.output_dir, "generated_parameter_blocks.hpp"),
                     blocks_header(settings))
    write_if_changed(os.path.join(args.output_dir, "generated_parameter_table.cpp"),
                     table_source(salt, settings, items, sets))
    return 0


if __name__ == "__main__":
    sys.exit(main())
