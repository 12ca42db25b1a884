-- Una cantidad negativa descuenta (mermas, ajustes).
UPDATE comercio_productos
SET stock_actual = stock_actual + :cantidad
WHERE id = :id
RETURNING id, nombre, stock_actual;
