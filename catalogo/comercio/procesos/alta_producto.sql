INSERT INTO comercio_productos (nombre, precio_venta, costo, stock_actual, stock_minimo,
                                categoria, sku, codigo_barras, por_peso)
VALUES (
  trim(:nombre),
  :precio_venta,
  COALESCE(:costo, 0),
  COALESCE(:stock, 0),
  COALESCE(:stock_minimo, 0),
  COALESCE(trim(:categoria), ''),
  COALESCE(trim(:sku), ''),
  COALESCE(trim(:codigo_barras), ''),
  COALESCE(:por_peso, 0)
)
RETURNING id, nombre, precio_venta, stock_actual;
