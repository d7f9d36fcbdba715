#!/usr/bin/env python3
"""Generates the tool options struct and the tool option table.

Reads codegen/tool_option_definitions and writes:

  generated_tool_options.hpp       the struct CommandLineToolOptions with its
                                   defaults (CommandLineParameters::ToolOptions)
  generated_tool_option_table.cpp  the option table: name and short-name
                                   digests, kinds, enum value digests, the
                                   help listing texts and the binding of table
                                   rows to the struct's fields

Option names and enum value names appear in the table only as salted SHA-256
digests (the help listing keeps the flag as it is shown to the user). The salt
comes from config/key_salt.hpp, shared with ParameterParser.
"""

import argparse
import os
import re
import sys

# The shared helpers are imported from the source tree: keep it free of caches.
sys.dont_write_bytecode = True
from generate_parameters import (DefinitionError, ENUM_VALUE_RE, INT_RE, NAME_RE, REAL_RE,
                                 TOKEN_RE, cpp_string, digest_literal, read_salt, real_literal,
                                 write_if_changed)
import generate_parameters

# Kind in the definitions file -> (C++ type, odometry::SettingKind enumerator).
KINDS = {
    "string": ("std::string", "String"),
    "bool": ("bool", "Bool"),
    "int": ("int", "Int"),
    "float": ("float", "Float"),
    "double": ("double", "Double"),
    "list<int>": ("std::vector<int>", "IntList"),
    "enum": ("int", "Enum"),
}

SHORT_NAME_RE = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")
HELP_KEYS = ("h", "help")


class Option:
    def __init__(self, name, short, kind, default_text, help_text, enum_values, line):
        self.name = name
        self.short = short
        self.kind = kind
        self.default_text = default_text
        self.help_text = help_text
        self.enum_values = enum_values
        self.line = line
        self.initialiser = None


def fail(line, message):
    raise DefinitionError("tool_option_definitions:%d: %s" % (line, message))


def unquote(text, line, what):
    if len(text) < 2 or not (text.startswith('"') and text.endswith('"')):
        fail(line, "%s must be double-quoted: %s" % (what, text))
    return text[1:-1]


def integer(text, line):
    if not INT_RE.match(text):
        fail(line, "not an integer: %s" % text)
    value = int(text)
    if value < -(2 ** 31) or value > 2 ** 31 - 1:
        fail(line, "integer out of range: %s" % text)
    return str(value)


def initialiser(option):
    """The C++ initialiser of the default text read as the option's kind."""
    kind, text, line = option.kind, option.default_text, option.line
    if kind == "string":
        return cpp_string(text)
    if kind == "bool":
        if text not in ("true", "false"):
            fail(line, "not a boolean: %s" % text)
        return text
    if kind == "int":
        return integer(text, line)
    if kind in ("float", "double"):
        if not REAL_RE.match(text):
            fail(line, "not a number: %s" % text)
        return real_literal(text, kind)
    if kind == "list<int>":
        if not (text.startswith("{") and text.endswith("}")):
            fail(line, "a list default is written {a,b,...}: %s" % text)
        body = text[1:-1]
        items = [] if body == "" else body.split(",")
        return "{" + ", ".join(integer(item, line) for item in items) + "}"
    if kind == "enum":
        if text not in option.enum_values:
            fail(line, "enum default is not one of its values: %s" % text)
        return "int(%s::%s)" % (enum_type_name(option), text)
    raise AssertionError(kind)


def setting_keys(path):
    """Every key the settings reader takes: settings, aliases, deprecated names."""
    settings, items, _ = generate_parameters.parse_definitions(path)
    keys = {s.name for s in settings}
    keys.update(item[1] for item in items if item[0] in ("alias", "deprecated"))
    keys.update(("parameterSets", "extendParameterSets", "allowDuplicateParameters"))
    return keys


def parse_definitions(path, reserved):
    options = []
    keys = set(HELP_KEYS)
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, start=1):
        text = raw.strip()
        if text == "" or text.startswith("#"):
            continue
        tokens = TOKEN_RE.findall(text)
        if tokens[0] != "option" or len(tokens) not in (6, 7):
            fail(number, 'option <name> <short|-> <kind> "<default>" "<help>" [<enum values>]')
        _, name, short, kind, default_text, help_text = tokens[:6]
        if not NAME_RE.match(name):
            fail(number, "bad option name: %s" % name)
        if short == "-":
            short = None
        elif not SHORT_NAME_RE.match(short):
            fail(number, "bad short name: %s" % short)
        for key in (name, short):
            if key is None:
                continue
            if key in keys:
                fail(number, "key used twice: %s" % key)
            # One argument must reach one reader only.
            if key in reserved:
                fail(number, "key is a setting of codegen/parameter_definitions: %s" % key)
            keys.add(key)
        if kind not in KINDS:
            fail(number, "unknown kind: %s" % kind)
        enum_values = None
        if kind == "enum":
            if len(tokens) != 7:
                fail(number, "an enum lists its value names")
            enum_values = tokens[6].split(",")
            for value in enum_values:
                if not ENUM_VALUE_RE.match(value):
                    fail(number, "bad enum value name: %s" % value)
            if len(set(enum_values)) != len(enum_values):
                fail(number, "enum value named twice")
        elif len(tokens) != 6:
            fail(number, "unexpected text after the help text")
        option = Option(name, short, kind, unquote(default_text, number, "a default text"),
                        unquote(help_text, number, "a help text"), enum_values, number)
        option.initialiser = initialiser(option)
        options.append(option)
    return options


def enum_type_name(option):
    return option.name[0].upper() + option.name[1:]


HEADER_NOTE = ("// Generated by codegen/generate_tool_options.py from "
               "codegen/tool_option_definitions: do not edit.\n")


def options_header(options):
    out = [HEADER_NOTE,
           "// The tool options of CommandLineParameters, a plain aggregate whose default\n"
           "// member initialisers are the options' defaults. Include\n"
           "// config/command_line_parameters.hpp rather than this file.\n",
           "#ifndef TERVALO_CONFIG_GENERATED_TOOL_OPTIONS_HPP\n",
           "#define TERVALO_CONFIG_GENERATED_TOOL_OPTIONS_HPP\n\n",
           "#include <string>\n#include <vector>\n\n",
           "struct CommandLineToolOptions {\n"]
    enums = [o for o in options if o.kind == "enum"]
    out.append("    // Value names of the enum options; the fields hold the index as int.\n")
    for o in enums:
        out.append("    enum class %s : int { %s };\n" % (enum_type_name(o), ", ".join(o.enum_values)))
    out.append("\n")
    for o in options:
        out.append("    %s %s = %s;\n" % (KINDS[o.kind][0], o.name, o.initialiser))
    out.append("\n    bool operator==(const CommandLineToolOptions &) const = default;\n")
    out.append("};\n\n#endif\n")
    return "".join(out)


def table_source(salt, options):
    out = [HEADER_NOTE,
           "// The tool option table. Option names and enum value names are held only as\n"
           "// salted digests; the listed flag is a help text.\n\n",
           '#include "config/tool_option_table.hpp"\n\n',
           '#include "config/command_line_parameters.hpp"\n\n',
           "namespace {\n\n",
           "using K = odometry::SettingKind;\n",
           "using Digest = ParameterParser::KeyDigest;\n\n"]

    out.append("const Digest enumValueDigests[] = {\n")
    enum_first = {}
    count = 0
    for i, o in enumerate(options):
        if o.kind == "enum":
            enum_first[i] = count
            for value in o.enum_values:
                out.append("    %s, // %d\n" % (digest_literal(salt, value), count))
                count += 1
    if count == 0:
        out.append("    {},\n")
    out.append("};\n\n")

    out.append("const ToolOptionDefinition optionDefinitions[] = {\n")
    for i, o in enumerate(options):
        flag = "-" + (o.short if o.short else o.name)
        short_digest = digest_literal(salt, o.short) if o.short else "{}"
        out.append("    {%s,\n     %s, %s,\n     K::%s, %d, %d,\n     %s,\n     %s,\n     %s},\n"
                   % (digest_literal(salt, o.name), short_digest,
                      "true" if o.short else "false", KINDS[o.kind][1],
                      enum_first.get(i, 0), len(o.enum_values) if o.enum_values else 0,
                      cpp_string(flag), cpp_string(o.default_text), cpp_string(o.help_text)))
    out.append("};\n\n")
    out.append("} // namespace\n\n")

    out.append("const ToolOptionTable &commandLineFlagTable() {\n")
    out.append("    static const ToolOptionTable table{\n")
    out.append("        std::span<const ToolOptionDefinition>(optionDefinitions),\n")
    out.append("        std::span<const Digest>(enumValueDigests, %d),\n" % count)
    out.append("    };\n    return table;\n}\n\n")

    out.append("std::vector<void *> toolOptionFields(CommandLineToolOptions &options) {\n")
    out.append("    std::vector<void *> fields(%d);\n" % len(options))
    for i, o in enumerate(options):
        out.append("    fields[%d] = &options.%s;\n" % (i, o.name))
    out.append("    return fields;\n}\n")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--definitions", required=True)
    parser.add_argument("--parameter-definitions", required=True)
    parser.add_argument("--salt-header", required=True)
    parser.add_argument("--output-dir", required=True)
    args = parser.parse_args()
    try:
        salt = read_salt(args.salt_header)
        options = parse_definitions(args.definitions, setting_keys(args.parameter_definitions))
    except (DefinitionError, OSError) as error:
        print("generate_tool_options.py: %s" % error, file=sys.stderr)
        return 1
    os.makedirs(args.output_dir, exist_ok=True)
    write_if_changed(os.path.join(args.output_dir, "generated_tool_options.hpp"),
                     options_header(options))
    write_if_changed(os.path.join(args.output_dir, "generated_tool_option_table.cpp"),
                     table_source(salt, options))
    return 0


if __name__ == "__main__":
    sys.exit(main())
