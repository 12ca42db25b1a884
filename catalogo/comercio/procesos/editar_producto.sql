-- Cambia solo lo que se pasa.
UPDATE comercio_productos
SET nombre = COALESCE(trim(:nombre), nombre),
    precio_venta = COALESCE(:precio_venta, precio_venta),
    costo = COALESCE(:costo, costo),
    stock_minimo = COALESCE(:stock_minimo, stock_minimo),
    categoria = COALESCE(trim(:categoria), categoria),
    activo = COALESCE(:activo, activo)
WHERE id = :id
RETURNING id, nombre, precio_venta, costo, stock_actual, stock_minimo, categoria, activo;
