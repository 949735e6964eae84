-- Removal requests for well-formed identifiers that are not in the store, so
-- every request takes the whole path (parse, look-up) and the store keeps
-- its size for the runs that follow.
local counter = 0
request = function()
  counter = counter + 1
  local id = string.format("{%08X-0000-4000-8000-%012X}", counter, counter)
  return wrk.format("POST", "/certmgt/certificatePostRemove",
                    {["Content-Type"] = "text/xml"},
                    '<remove certID="' .. id .. '"/>')
end
