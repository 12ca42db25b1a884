-- Una fila de venta de un producto activo. Sin producto activo no hay venta.
-- Sin ticket se inventa uno nuevo; para juntar varias filas en una venta, pasa
-- el mismo ticket a cada una.
INSERT INTO comercio_ventas (ticket, fecha, id_producto, nombre, cantidad, precio_unitario,
                             costo, descuento, total, metodo_pago, id_cliente, cancelada, notas)
SELECT COALESCE(trim(:ticket), lower(hex(randomblob(6)))),
       CAST(strftime('%s', 'now') AS INTEGER) * 1000,
       p.id,
       p.nombre,
       :cantidad,
       COALESCE(:precio_unitario, p.precio_venta),
       p.costo * :cantidad,
       COALESCE(:descuento, 0),
       max(0, COALESCE(:precio_unitario, p.precio_venta) * :cantidad - COALESCE(:descuento, 0)),
       :metodo_pago,
       :id_cliente,
       0,
       COALESCE(:notas, '')
FROM comercio_productos p
WHERE p.id = :id_producto AND p.activo = 1
RETURNING id, ticket, nombre, cantidad, precio_unitario, descuento, total, metodo_pago, id_cliente;
