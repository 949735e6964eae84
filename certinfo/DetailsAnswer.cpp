/*
 * Builds the answer that lists the store's certificates, serialising them one at a time into a
 * memory buffer and putting the XML declaration and root around them by hand. The repository calls
 * back with each certificate, the details writer fills a temporary holder element, and the XML
 * writer turns the holder's child into bytes. The caller's stream is not touched until the
 * repository has finished with status 0. A failure, or a store that yields nothing, goes through
 * the common status reply with a bare root.
 */
#include "certinfo/DetailsAnswer.h"

#include <string>

#include "certinfo/DetailsDocument.h"
#include "certinfo/InfoStatus.h"
#include "service/ServiceStatus.h"
#include "service/StatusReply.h"
#include "xml/XMLDocument.h"
#include "xml/XMLWriter.h"
#include "xml/internal/XMLTreeAccess.h"

namespace zr::certificateInfo {
namespace {

using certificateManagement::iOutputStream;
using certificateManagement::tXMLElement;

// Collects what the writer writes.
class tBufferStream final : public iOutputStream {
 public:
  std::int32_t SetMimeType(const char*) override { return 0; }
  std::int32_t Write(const void* data, std::uint32_t length) override {
    bytes.append(static_cast<const char*>(data), length);
    return 0;
  }
  std::int32_t Write(const tav::ByteArray& data) override {
    bytes.append(reinterpret_cast<const char*>(data.Data()), data.Count());
    return 0;
  }
  std::int32_t Write(const tav::String& text) override {
    bytes.append(text.CStr(), text.Length());
    return 0;
  }
  std::int32_t Write(const char* text) override {
    bytes.append(text);
    return 0;
  }
  std::int32_t Flush() override { return 0; }

  // Holds the children's bytes alone, with neither declaration nor root.
  std::string bytes;
};

}  // namespace

std::int32_t AnswerAllDetails(iOutputStream& out, certstore::iCertificateDetailsRepo* repository) {
  const tav::String root_name(kDetailsRootName);
  tBufferStream body;
  std::int32_t status = repository == nullptr ? kStatusNoRepository : 0;
  if (status == 0) {
    try {
      tDetailsWriter writer;
      tXMLElement holder(root_name);
      status = repository->ForEachDetails([&](const certstore::tCertificateDetails& details) {
        writer.Append(details, holder);
        // Append adds one child and the next line empties the holder again, so front() is the
        // certificate just appended. Without the clearing, the first certificate would be written
        // each time.
        certificateManagement::WriteXMLElement(body, holder.GetChildren().front(), 1);
        certificateManagement::internal::tXMLTreeAccess::Children(holder).clear();
      });
    } catch (...) {
      // Bytes of earlier certificates may already be in the buffer; the status set here makes the
      // test below drop them.
      status = certificateManagement::StatusOfCurrentException();
    }
  }
  if (status != 0 || body.bytes.empty()) {
    certificateManagement::tXMLDocument response(tXMLElement(root_name), certificateManagement::kXMLVersion,
                                                 certificateManagement::kXMLEncoding);
    return certificateManagement::ReplyAfterWork(&out, response, status, [](std::int32_t&) {});
  }
  // The declaration and the root around the children, as the document
  // writer spells them.
  const std::string head = std::string("<?xml version=\"") + certificateManagement::kXMLVersion +
                           "\" encoding=\"" + certificateManagement::kXMLEncoding + "\"?>\n<" +
                           kDetailsRootName + " status=\"0\">\n";
  const std::string tail = std::string("</") + kDetailsRootName + ">\n";
  out.SetMimeType("text/xml");
  out.Write(head.data(), static_cast<std::uint32_t>(head.size()));
  out.Write(body.bytes.data(), static_cast<std::uint32_t>(body.bytes.size()));
  out.Write(tail.data(), static_cast<std::uint32_t>(tail.size()));
  return out.Flush();
}

}  // namespace zr::certificateInfo
