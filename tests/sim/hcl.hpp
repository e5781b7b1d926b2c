#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

// A small parser of HCL native syntax, enough for the job files operators write: blocks with
// labels, attributes, quoted strings with escapes, numbers, booleans, null, lists and objects,
// and comments. Interpolations such as "${NOMAD_PORT_http}" stay in the text, as Nomad keeps
// runtime variables for its clients to resolve; "$${" and "%%{" are the literal openers.
// Heredocs, template directives, variables and operators are refused with a clear error.
namespace trevask::sim::hcl {

struct Position {
    int line = 1;
    int column = 1;
};

struct Attribute {
    std::string name;
    nlohmann::json value;
    Position pos;
};

struct Block;

struct Body {
    std::vector<Attribute> attributes;
    std::vector<Block> blocks;
};

struct Block {
    std::string type;
    std::vector<std::string> labels;
    Body body;
    Position pos;
};

// Parses a whole file. Errors read "<file>:<line>,<column>: <summary>; <detail>".
Result<Body> Parse(std::string_view text, std::string_view filename = "input.hcl");

}  // namespace trevask::sim::hcl
