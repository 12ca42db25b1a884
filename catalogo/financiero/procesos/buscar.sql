-- Movimientos cuya descripción o categoría contiene el texto.
SELECT id, tipo, categoria, description AS descripcion, monto,
       date AS fecha_ms,
       strftime('%Y-%m-%d', date / 1000.0, 'unixepoch') AS fecha
FROM financiero
WHERE description LIKE '%' || :texto || '%'
   OR categoria LIKE '%' || :texto || '%'
ORDER BY date DESC, id DESC
LIMIT 100;
