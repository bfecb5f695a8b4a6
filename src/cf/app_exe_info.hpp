#pragma once

#include "application.pb.h"

#include <google/protobuf/message.h>

#include <ostream>
#include <string>

// Facts of an executable file: times, size, MD5 digest and owner.
vl::AppExeInfo cf_make_app_exe_info(const std::string& version, const std::string& path);
// The same for the program itself, found through the first argument.
vl::AppExeInfo cf_make_app_exe_info(const std::string& version, int argc, char** argv);

// The 16 raw bytes of a file's MD5 digest.
std::string cf_file_md5(const std::string& path);

// A message as one line of JSON (protobuf's default print options).
std::ostream& cf_print_json(std::ostream& out, const google::protobuf::Message& message);
