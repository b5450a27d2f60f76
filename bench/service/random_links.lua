-- Redirects of links drawn at random from the first LINKS links that
-- fill_links.py made (codes "b" and six base-62 digits).
local alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
local links = tonumber(os.getenv("LINKS") or "1000")
local seeds = 0

function setup(thread)
  seeds = seeds + 1
  thread:set("seed", seeds * 7919)
end

function init()
  math.randomseed(seed)
end

function request()
  local i = math.random(0, links - 1)
  local code = ""
  for _ = 1, 6 do
    local digit = i % 62
    code = alphabet:sub(digit + 1, digit + 1) .. code
    i = (i - digit) / 62
  end
  return wrk.format("GET", "/b" .. code)
end
