// A plug-in that exercises every host function, so the host can be driven
// over HTTP before (and independently of) the real service. Each handler
// answers in plain "key=value" lines that the end-to-end tests parse.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/HostInterface.h"
#include "platform/host/TextCodec.h"

namespace {

using tReadFn = std::int32_t (*)(std::int32_t, const char*, char*, std::uint32_t*);

// Uses the text's bounds rather than its terminator, so a zero character inside is converted along
// with the rest.
std::string Utf8(const zr::tav::WideStringBase& text) {
  return zr::host::EncodeUtf8(std::wstring_view(text.Begin(), text.End() - text.Begin()));
}

// Size query, then a read with exactly that size, as the plug-in does.
struct tRead {
  std::int32_t query_result = 0;
  // Both this and `delivered` count the zero byte, so a complete read has data.size() + 1 == size.
  std::uint32_t size = 0;
  std::int32_t read_result = 0;
  std::uint32_t delivered = 0;
  std::string data;  // without the terminating zero byte
};

template <class Call>
tRead ReadItem(Call call, std::uint32_t capacity_override = 0) {
  tRead read;
  read.query_result = call(nullptr, &read.size);
  // An absent item ends here with read_result still 0 and no data. Whoever wants to tell it from
  // an empty item has to look at query_result.
  if (read.query_result != 0 && read.query_result != kHostMoreData) {
    return read;
  }
  const std::uint32_t capacity = capacity_override != 0 ? capacity_override : read.size;
  // The extra byte keeps the vector non-empty, so data() is a real pointer even when the capacity
  // is 0 and the call is not taken for a size query.
  std::vector<char> buffer(capacity + 1, '#');
  read.delivered = capacity;
  read.read_result = call(buffer.data(), &read.delivered);
  // The delivered count includes the zero byte, which is dropped here. A count of 0 would wrap
  // around in the subtraction, and one above the capacity would lead outside the buffer.
  if (read.delivered != 0 && read.delivered <= capacity) {
    read.data.assign(buffer.data(), read.delivered - 1);
  }
  return read;
}

// Keeps every reported value on one line.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // The backslash is doubled as well, so that a real newline and the two typed characters "\n"
    // remain distinguishable in the answer.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Turns one read into five lines sharing a prefix, such as "var.size=10", so that several reads
// fit into one answer.
std::string Describe(const char* label, const tRead& read) {
  return std::string(label) + ".query=" + std::to_string(read.query_result) + "\n" + label +
         ".size=" + std::to_string(read.size) + "\n" + label +
         ".read=" + std::to_string(read.read_result) + "\n" + label +
         ".delivered=" + std::to_string(read.delivered) + "\n" + label + ".data=" + Escape(read.data) +
         "\n";
}

// Absent, empty and truncated fields all come back as an empty string, so the handlers treat a
// missing parameter like a blank one.
std::string FormField(std::int32_t id, const char* name) {
  tRead read = ReadItem([&](char* buffer, std::uint32_t* length) {
    return ReadFormData_C_REST_ZR_KOBA_(id, name, buffer, length);
  });
  return read.read_result == 0 ? read.data : std::string();
}

// The result is dropped: a write the host refuses goes unreported.
void Write(std::int32_t id, const std::string& text) {
  WriteOutput_C_REST_ZR_KOBA_(id, text.data(), static_cast<std::uint32_t>(text.size()));
}

// Returns the permission bits in octal without a leading zero, such as "600", or "missing" when
// the path cannot be examined.
std::string Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return "missing";
  }
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Picks a behaviour by handler name and gathers the answer in `out`, which is written only at the
// end. A branch that returns or throws therefore sends none of it. An unknown name falls through
// all branches and answers with just the handler line.
void Serve(RequestContext* context, std::int32_t id) {
  const std::string name = Utf8(context->GetHandlerName());
  // Set before any branch runs, so that "mime" and "header" can replace it and even "nothing" has
  // a type.
  SetHTTPResponseMimeType_C_REST_ZR_KOBA_(id, "text/plain");
  std::string out = "handler=" + name + "\n";

  if (name == "nothing") {
    return;
  }
  if (name == "throw") {
    throw std::runtime_error("probe failure");
  }
  if (name == "redirect") {
    out += "set=" + std::to_string(SetHTTPRedirect_C_REST_ZR_KOBA_(id, "/elsewhere")) + "\n";
    // A second target containing a line break; its result code shows the tests whether the host
    // refused it.
    out += "bad=" + std::to_string(SetHTTPRedirect_C_REST_ZR_KOBA_(id, "/x\r\nSet-Cookie: a=b")) +
           "\n";
    // With body=no the handler leaves after setting the redirect, so the host has to answer
    // without any text from the plug-in.
    if (FormField(id, "body") == "no") {
      return;
    }
  } else if (name == "code") {
    // A missing or non-numeric code makes stoi throw, and the exception leaves the handler like
    // the one in "throw".
    const int code = std::stoi(FormField(id, "code"));
    out += "set=" + std::to_string(SetHTTPResponseCode_ZR_KOBA_(id, code)) + "\n";
    if (FormField(id, "body") == "no") {
      return;
    }
  } else if (name == "header") {
    out += "set=" + std::to_string(SetHTTPHeader_C_REST_ZR_KOBA_(id, "X-Probe", "yes")) + "\n";
    // Sets the same name again with another value, so the tests can see how the host treats a
    // repeated header.
    out += "again=" + std::to_string(SetHTTPHeader_C_REST_ZR_KOBA_(id, "X-Probe", "twice")) + "\n";
    out += "crlf=" +
           std::to_string(SetHTTPHeader_C_REST_ZR_KOBA_(id, "X-Evil", "a\r\nX-Injected: 1")) + "\n";
    out += "badname=" + std::to_string(SetHTTPHeader_C_REST_ZR_KOBA_(id, "X Bad", "v")) + "\n";
    out += "framing=" + std::to_string(SetHTTPHeader_C_REST_ZR_KOBA_(id, "Content-Length", "1")) +
           "\n";
    out += "type=" + std::to_string(SetHTTPHeader_C_REST_ZR_KOBA_(id, "Content-Type",
                                                                  "application/x-probe")) +
           "\n";
  } else if (name == "cache") {
    out += "set=" + std::to_string(SetHTTPHeader_C_REST_ZR_KOBA_(id, "cache-control", "max-age=60")) +
           "\n";
  } else if (name == "mime") {
    // The result is not reported; the effect shows in the type of the response.
    SetHTTPResponseMimeType_C_REST_ZR_KOBA_(id, FormField(id, "type").c_str());
  } else if (name == "vars") {
    out += Describe("all", ReadItem([&](char* buffer, std::uint32_t* length) {
                      return ReadAllRequestVariables_C_REST_ZR_KOBA_(id, buffer, length);
                    }));
  } else if (name == "var") {
    const std::string variable = FormField(id, "name");
    // The leading "0" lets a missing field parse as 0, which makes ReadItem use the queried size.
    // It does not switch to octal, as stoul reads base 10 by default: "012" is 12.
    const std::uint32_t capacity =
        static_cast<std::uint32_t>(std::stoul("0" + FormField(id, "capacity")));
    out += Describe("var", ReadItem(
                               [&](char* buffer, std::uint32_t* length) {
                                 return ReadRequestVariable_C_REST_ZR_KOBA_(id, variable.c_str(),
                                                                            buffer, length);
                               },
                               capacity));
  } else if (name == "body") {
    out += Describe("body", ReadItem([&](char* buffer, std::uint32_t* length) {
                      return ReadPostData_C_REST_ZR_KOBA_(id, buffer, length);
                    }));
  } else if (name == "form") {
    const std::string field = FormField(id, "field");
    out += Describe("form", ReadItem([&](char* buffer, std::uint32_t* length) {
                      return ReadFormData_C_REST_ZR_KOBA_(id, field.c_str(), buffer, length);
                    }));
    out += Describe("allform", ReadItem([&](char* buffer, std::uint32_t* length) {
                      return ReadAllFormData_C_REST_ZR_KOBA_(id, buffer, length);
                    }));
  } else if (name == "files") {
    // Stays null if the call hands out no list, in which case there is nothing to walk or release.
    UploadedFilesList* list = nullptr;
    out += "result=" + std::to_string(ReadUploadedFilesList_C_REST_ZR_KOBA_(id, &list)) + "\n";
    if (list != nullptr) {
      std::uint32_t count;
      // Reads the count at the raw offset 16, while the entries below are read through their
      // declared members, so both views of the layout are exercised.
      std::memcpy(&count, reinterpret_cast<const char*>(list) + 16, sizeof count);
      out += "count=" + std::to_string(count) + "\n";
      for (UploadedFileEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->next) {
        const std::string path = Utf8(entry->path);
        // Everything before the last slash is the storage directory, whose mode is reported after
        // the file's own, for instance "|600|700".
        const std::size_t slash = path.rfind('/');
        out += "file=" + path + "|" + Utf8(entry->file_name) + "|" + Utf8(entry->field_name) +
               "|" + std::to_string(entry->size) + "|" + Mode(path) + "|" +
               Mode(path.substr(0, slash)) + "\n";
      }
      // The entries are reached through the list, so all their values are copied into `out` before
      // it is given back.
      list->Release();
    }
    // Throws after the list is released, so the request's uploads have to be cleaned up on the
    // failure path.
    if (FormField(id, "fail") == "yes") {
      throw std::runtime_error("probe failure after reading the uploads");
    }
  } else if (name == "slow") {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::stoi("0" + FormField(id, "ms"))));
  } else if (name == "flush") {
    // Written and flushed ahead of `out`, so "first" precedes the handler line in the body.
    Write(id, "first\n");
    out += "flush=" + std::to_string(FlushOutput_ZR_KOBA_(id)) + "\n";
  } else if (name == "stale") {
    // A request identifier that is not in flight must find nothing.
    std::uint32_t length = 0;
    out += "other=" + std::to_string(ReadPostData_C_REST_ZR_KOBA_(id + 1000000, nullptr, &length)) +
           "\n";
    out += "zero=" + std::to_string(ReadPostData_C_REST_ZR_KOBA_(0, nullptr, &length)) + "\n";
  }
  Write(id, out);
  FlushOutput_ZR_KOBA_(id);
}

}  // namespace

extern "C" {
// C linkage keeps these names unmangled and default visibility exports them, so they can be looked
// up by name in the shared library.
__attribute__((visibility("default"))) void probeInit() {}
// Nothing is caught here: an exception from Serve goes on to the caller of this function.
__attribute__((visibility("default"))) void probeRun(RequestContext* context, std::int32_t id) {
  Serve(context, id);
}
__attribute__((visibility("default"))) void probePause() {}
__attribute__((visibility("default"))) void probeResume() {}
__attribute__((visibility("default"))) void probeFinalize() {
  // Lets the tests see that Finalize ran at a graceful stop.
  if (const char* marker = std::getenv("PROBE_FINALIZE_MARKER")) {
    // The variable's value is used as a path, and an existing file is truncated. If it cannot be
    // opened, the plug-in carries on silently.
    if (FILE* file = std::fopen(marker, "w")) {
      std::fputs("finalized\n", file);
      std::fclose(file);
    }
  }
}
}
