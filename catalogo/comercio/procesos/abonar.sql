-- Sin el cliente no se escribe nada.
INSERT INTO comercio_fiado (id_cliente, tipo, monto, notas, fecha)
SELECT id, 'abono', :monto, COALESCE(:notas, ''), CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM comercio_clientes
WHERE id = :id_cliente
RETURNING id, id_cliente, tipo, monto;
