SELECT f.id, f.tipo, f.monto, f.id_venta, f.notas,
       f.fecha AS fecha_ms,
       strftime('%Y-%m-%d %H:%M', f.fecha / 1000.0, 'unixepoch', 'localtime') AS fecha,
       c.nombre AS cliente,
       c.saldo_pendiente
FROM comercio_fiado f
JOIN comercio_clientes c ON c.id = f.id_cliente
WHERE f.id_cliente = :id_cliente
ORDER BY f.fecha DESC, f.id DESC;
