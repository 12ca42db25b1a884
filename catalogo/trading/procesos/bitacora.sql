SELECT l.id, l.tipo, s.nombre AS script, l.exchange, l.par, l.mensaje,
       l.creado AS creado_ms,
       strftime('%Y-%m-%d %H:%M', l.creado / 1000.0, 'unixepoch', 'localtime') AS fecha
FROM trading_log l
LEFT JOIN trading_script s ON s.id = l.id_script
WHERE (:tipo IS NULL OR l.tipo = :tipo)
  AND (:par IS NULL OR l.par = upper(trim(:par)))
ORDER BY l.creado DESC, l.id DESC
LIMIT COALESCE(:limite, 100);
