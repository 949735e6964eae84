-- Multipart uploads of one certificate (the file named by UPLOAD_CERT). After
-- the first the store answers "already in the store", so this measures the
-- upload path (spooling, parsing, the store's duplicate check) at a
-- constant store size.
local boundary = "----wshostbench7d3f"
local file = assert(io.open(os.getenv("UPLOAD_CERT"), "rb"))
local pem = file:read("*a")
file:close()
local body = "--" .. boundary .. "\r\n" ..
  'Content-Disposition: form-data; name="request"\r\n\r\n' ..
  '<upload certfile="cert.pem"/>\r\n' ..
  "--" .. boundary .. "\r\n" ..
  'Content-Disposition: form-data; name="certfile"; filename="cert.pem"\r\n' ..
  "Content-Type: application/octet-stream\r\n\r\n" ..
  pem .. "\r\n" ..
  "--" .. boundary .. "--\r\n"
wrk.method = "POST"
wrk.path = "/certmgt/certificateUploadCertificate"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
wrk.body = body
