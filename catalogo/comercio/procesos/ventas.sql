-- Por omisión, desde el inicio de hoy en hora local; las canceladas solo con
-- incluir_canceladas = 1.
SELECT id, ticket, nombre, cantidad, precio_unitario, costo, descuento, total,
       metodo_pago, id_cliente, cancelada, notas,
       fecha AS fecha_ms,
       strftime('%Y-%m-%d %H:%M', fecha / 1000.0, 'unixepoch', 'localtime') AS fecha
FROM comercio_ventas
WHERE fecha >= COALESCE(:desde_ms,
        CAST(strftime('%s', 'now', 'localtime', 'start of day', 'utc') AS INTEGER) * 1000)
  AND (cancelada = 0 OR :incluir_canceladas = 1)
ORDER BY fecha_ms DESC, id DESC
LIMIT 500;
