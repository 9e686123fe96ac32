-- Run by in_darktable.sh inside darktable (--luacmd), after luarc has
-- loaded korvane.lua: imports a photograph, exports it as darktable's
-- export module does, and hands the export to the script's store, as
-- darktable does for the target "korvane sharpen". KORVANE_* variables
-- name the files; KORVANE_DONE is written when it is over.
local dt = require "darktable"
local korvane = require "korvane"
local env = os.getenv
dt.preferences.write("korvane", "output", "directory", env("KORVANE_OUT"))
dt.preferences.write("korvane", "command", "file", env("KORVANE_TOOL"))
local image = dt.database.import(env("KORVANE_PHOTO"))
local format = dt.new_format("jpeg")
format:write_image(image, env("KORVANE_EXPORT"))
format:write_image(image, env("KORVANE_REFERENCE"))
korvane.store(nil, image, format, env("KORVANE_EXPORT"), 1, 1, true, {})
local done = io.open(env("KORVANE_DONE"), "w")
done:write("done\n")
done:close()
