-- Movimientos desde desde_ms, lo más reciente primero; la fecha se muestra en UTC.
SELECT id, tipo, categoria, description AS descripcion, monto,
       date AS fecha_ms,
       strftime('%Y-%m-%d', date / 1000.0, 'unixepoch') AS fecha
FROM financiero
WHERE date >= COALESCE(:desde_ms, 0)
ORDER BY date DESC, id DESC
LIMIT COALESCE(:limite, 100);
