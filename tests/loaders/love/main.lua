-- Draws a line of text with LÖVE's own BMFont loader and writes the picture.
--   love <this folder's copy> <descriptor> <text> <png> <left> <top> [<distance range>]
-- The descriptor and its pages lie in the game's folder, where LÖVE reads files.
-- With a distance range the pages hold distance fields, which LÖVE's fonts do
-- not know: a shader of the game's own cuts them at the outline.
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
  if args[6] then
    local shader = love.graphics.newShader([[
      uniform float range;
      vec4 effect(vec4 color, Image page, vec2 at, vec2 screen) {
        float distance = Texel(page, at).a;
        return vec4(color.rgb, color.a * clamp((distance - 0.5) * range + 0.5, 0.0, 1.0));
      }
    ]])
    shader:send("range", tonumber(args[6]))
    love.graphics.setShader(shader)
  end
  love.graphics.print(text, left, top)
  love.graphics.setCanvas()
  local png = canvas:newImageData():encode("png")
  local file = assert(io.open(out, "wb"))
  file:write(png:getString())
  file:close()
  -- Straight out: the picture is written, and no window is needed past it.
  os.exit(0)
end
