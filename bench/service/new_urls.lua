-- wrk's requests for bench_service.sh and commit_order.sh: every one a long
-- URL nobody asked for before, so each is a durable insert.
--   wrk ... -s new_urls.lua URL -- PREFIX    URLs under https://example.org/PREFIX/
-- setup() sets "id" in each thread's own state; a local of that name would
-- hide it, and the threads would all ask for the same URLs.
local counter = 0
local next_id = 0
local prefix = "new"
function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
end
function init(args)
  prefix = args[1] or prefix
end
function request()
  counter = counter + 1
  return wrk.format("GET", "/?url=https%3A%2F%2Fexample.org%2F" .. prefix .. "%2F" .. id .. "%2F" .. counter)
end
