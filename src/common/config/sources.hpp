#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/config/store.hpp"

namespace trevask::config {

// A YAML, JSON or dotenv file. The layered store reads it itself and merges its leaf keys;
// Load (the Source contract) merges the parsed file into a map.
class FileSource final : public Source {
 public:
    const std::string& Path() const { return file_path_; }
    const std::string& Type() const { return file_type_; }

    Status Load(Value::Map& into) override;

    // Reads and parses the file as the layered store does: YAML and JSON nest by structure, a
    // dotenv file gives one top-level key per line, the name lower-cased and kept whole.
    Result<Value::Map> ReadTree() const;

 private:
    friend Result<std::shared_ptr<FileSource>> NewFileSource(const std::string& path);
    FileSource(std::string path, std::string type)
        : file_path_(std::move(path)), file_type_(std::move(type)) {}

    std::string file_path_;
    std::string file_type_;  // "yaml", "yml", "json" or "env"
};

// Fails for a path that does not exist, has no extension, or an unsupported one.
Result<std::shared_ptr<FileSource>> NewFileSource(const std::string& path);

// Variables of the process environment whose names begin with a prefix: MCP_SERVER_PORT=8080
// becomes the key server.port with the integer 8080.
class EnvSource final : public Source {
 public:
    EnvSource(std::string prefix, std::string delimiter,
              std::map<std::string, std::string> mapping = {})
        : prefix_(std::move(prefix)),
          delimiter_(std::move(delimiter)),
          mapping_(std::move(mapping)) {}

    Status Load(Value::Map& into) override;

    const std::string& Prefix() const { return prefix_; }
    const std::map<std::string, std::string>& Mapping() const { return mapping_; }

 private:
    std::string prefix_;
    std::string delimiter_;
    std::map<std::string, std::string> mapping_;  // configuration key -> variable name
};

std::shared_ptr<EnvSource> NewEnvSource(std::string prefix, std::string delimiter,
                                        std::map<std::string, std::string> mapping = {});

// Types an environment value: booleans ("true", "yes", "1", "false", "no", "0"), integers,
// floating numbers, durations, comma-separated lists, else text.
Value TypeEnvValue(std::string_view text);

}  // namespace trevask::config
