-- Solo una venta que no estaba cancelada; los disparadores regresan la mercancía
-- y, si era fiada, abonan su total a la cuenta del cliente, hasta dejarla en 0.
UPDATE comercio_ventas
SET cancelada = 1
WHERE id = :id AND cancelada = 0
RETURNING id, nombre, total, metodo_pago, cancelada;
