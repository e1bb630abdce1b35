-- Draws a line of text with LÖVE's own BMFont loader and writes the picture.
--   love <this folder's copy> <descriptor> <text> <png> <left> <top>
-- The descriptor and its pages lie in the game's folder, where LÖVE reads files.
function love.errorhandler(message)
  io.stderr:write("LÖVE: ", tostring(message), "\n")
  os.exit(1)
end

function love.load(args)
  local fnt, text, out = args[1], args[2], args[3]
  local left, top = tonumber(args[4]), tonumber(args[5])
  local font = love.graphics.newFont(fnt)
  local canvas = love.graphics.newCanvas(font:getWidth(text) + 2 * left, font:getHeight() + 2 * top)
  love.graphics.setCanvas(canvas)
  love.graphics.clear(0, 0, 0, 1)
  love.graphics.setColor(1, 1, 1, 1)
  love.graphics.setFont(font)
  love.graphics.print(text, left, top)
  love.graphics.setCanvas()
  local png = canvas:newImageData():encode("png")
  local file = assert(io.open(out, "wb"))
  file:write(png:getString())
  file:close()
  -- Straight out: the picture is written, and no window is needed past it.
  os.exit(0)
end
