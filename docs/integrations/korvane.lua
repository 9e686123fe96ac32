--[[
korvane.lua: sharpen darktable's exports with korvane.

Adds the export target "korvane sharpen" to darktable's export module:
darktable develops and exports each image as usual (JPEG, TIFF, PNG or
WebP, with the metadata the export settings keep), then this script runs

    korvane sharpen EXPORTED OUTPUT_FOLDER/NAME --quiet [--amount F] [--deblur auto]

on the exported file, which korvane writes into the output folder with its
EXIF, XMP, IPTC and colour profile, and removes darktable's temporary
export. Settings are in darktable's preferences, under "lua options".

Install: copy this file to ~/.config/darktable/lua/ and add the line
    require "korvane"
to ~/.config/darktable/luarc.
]]

local dt = require "darktable"

local NAME = "korvane"

dt.preferences.register(NAME, "command", "file", "korvane: the korvane program",
  "the korvane tool to run (found on PATH when just 'korvane')", "korvane")
dt.preferences.register(NAME, "output", "directory", "korvane: output folder",
  "where the sharpened images are written", os.getenv("HOME") or "/tmp")
dt.preferences.register(NAME, "amount", "float", "korvane: amount",
  "korvane's --amount: 0 leaves the image as it is, 1 is the plain result", 1.0, 0.0, 4.0, 0.1)
dt.preferences.register(NAME, "deblur", "bool", "korvane: undo the measured blur",
  "korvane's --deblur auto", false)

-- A word for /bin/sh, whatever it holds: inside single quotes nothing is
-- special but the quote itself.
local function sh_quote(s)
  return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

local function basename(path)
  return path:match("([^/]+)$") or path
end

-- The command line for one exported file (also used by the tests).
local function command_for(exported, settings)
  local words = {
    sh_quote(settings.command), "sharpen", sh_quote(exported),
    sh_quote(settings.output .. "/" .. basename(exported)), "--quiet",
  }
  if settings.amount ~= 1.0 then
    words[#words + 1] = string.format("--amount %.3f", settings.amount)
  end
  if settings.deblur then
    words[#words + 1] = "--deblur auto"
  end
  return table.concat(words, " ")
end

local function settings()
  local amount = tonumber(dt.preferences.read(NAME, "amount", "float")) or 1.0
  if amount < 0 or amount > 4 then amount = 1.0 end
  local command = dt.preferences.read(NAME, "command", "file")
  return {
    command = (command ~= nil and command ~= "") and command or "korvane",
    output = dt.preferences.read(NAME, "output", "directory"),
    amount = amount,
    deblur = dt.preferences.read(NAME, "deblur", "bool"),
  }
end

local function run(command)
  if dt.control and dt.control.execute then
    return dt.control.execute(command)
  end
  local ok, _, code = os.execute(command)
  return ok and 0 or (code or 1)
end

local readable = { jpg = true, jpeg = true, tif = true, tiff = true, png = true, webp = true }

local function supported(storage, format)
  return readable[(format.extension or ""):lower()] == true
end

local function store(storage, image, format, filename, number, total, high_quality, extra)
  local s = settings()
  local status = run(command_for(filename, s))
  if status == 0 then
    os.remove(filename)
    dt.print(string.format("korvane: %d of %d sharpened into %s", number, total, s.output))
  else
    -- The export stays where darktable wrote it, so nothing is lost.
    dt.print_error(string.format("korvane failed (%s) on %s", tostring(status), filename))
    dt.print(string.format("korvane could not sharpen %s: kept %s", image.filename, filename))
  end
end

dt.register_storage(NAME, "korvane sharpen", store, nil, supported)

return { command_for = command_for, sh_quote = sh_quote, store = store }
