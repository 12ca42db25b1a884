-- Lo que más falta primero.
SELECT id, nombre, categoria, stock_actual, stock_minimo,
       stock_minimo - stock_actual AS faltante
FROM comercio_productos
WHERE activo = 1 AND stock_actual <= stock_minimo
ORDER BY stock_actual - stock_minimo, nombre, id;
