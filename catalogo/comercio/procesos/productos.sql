SELECT id, nombre, sku, codigo_barras, categoria, precio_venta, costo,
       stock_actual, stock_minimo, por_peso
FROM comercio_productos
WHERE activo = 1
  AND (:buscar IS NULL
       OR nombre LIKE '%' || :buscar || '%'
       OR categoria LIKE '%' || :buscar || '%'
       OR sku = trim(:buscar)
       OR codigo_barras = trim(:buscar))
ORDER BY nombre, id
LIMIT 200;
