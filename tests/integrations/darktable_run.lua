-- Loads docs/integrations/korvane.lua with a stand-in for darktable's Lua
-- API and exports through its storage as darktable would: the store
-- function gets an exported file and runs the real command on it.
-- Arguments: the script, the korvane tool, an exported file, the output
-- folder, the amount, "deblur" or "".
local script, tool, exported, output, amount, deblur = table.unpack(arg)

local registered
local prefs = { command = tool, output = output, amount = tonumber(amount), deblur = deblur == "deblur" }
local messages = {}
package.preload["darktable"] = function()
  return {
    preferences = {
      register = function() end,
      read = function(_, name) return prefs[name] end,
    },
    register_storage = function(name, label, store, finalize, supported)
      registered = { name = name, label = label, store = store, supported = supported }
    end,
    print = function(m) messages[#messages + 1] = m end,
    print_error = function(m) messages[#messages + 1] = m end,
    control = {
      execute = function(command)
        print("runs: " .. command)
        local ok, _, code = os.execute(command)
        return ok and 0 or code
      end,
    },
  }
end

local module = dofile(script)
assert(registered and registered.name == "korvane", "no storage registered")
assert(registered.supported(nil, { extension = "jpg" }), "JPEG not supported")
assert(not registered.supported(nil, { extension = "exr" }), "EXR taken")
assert(module.sh_quote("it's $(x)") == [['it'\''s $(x)']], module.sh_quote("it's $(x)"))
registered.store(nil, { filename = "IMG_0001.CR2" }, { extension = "jpg" }, exported, 1, 1, true, {})
print(table.concat(messages, "\n"))
