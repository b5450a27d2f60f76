-- Shlink API list requests: a page from 1 to 1,000 at random, in one of the
-- orders the list offers, with the key in API_KEY.
local orders = { "dateCreated-DESC", "dateCreated-ASC", "shortCode-ASC", "longUrl-DESC",
  "title-ASC" }
local key = os.getenv("API_KEY") or ""
local seeds = 0

function setup(thread)
  seeds = seeds + 1
  thread:set("seed", seeds * 104729)
end

function init()
  math.randomseed(seed)
end

function request()
  local page = math.random(1, 1000)
  local order = orders[math.random(1, #orders)]
  return wrk.format("GET", "/rest/v3/short-urls?itemsPerPage=10&page=" .. page .. "&orderBy=" .. order,
    { ["X-Api-Key"] = key })
end
