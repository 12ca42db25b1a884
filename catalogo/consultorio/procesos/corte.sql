-- Por fecha, desde el día 1 del mes en curso hasta hoy si no se dice otra cosa.
SELECT fecha,
       TOTAL(CASE WHEN tipo = 'ingreso' THEN monto END) AS ingresos,
       TOTAL(CASE WHEN tipo = 'gasto' THEN monto END) AS gastos,
       TOTAL(CASE WHEN tipo = 'ingreso' THEN monto ELSE -monto END) AS utilidad
FROM consultorio_administracion
WHERE fecha >= COALESCE(trim(:desde), date('now', 'localtime', 'start of month'))
  AND fecha <= COALESCE(trim(:hasta), date('now', 'localtime'))
GROUP BY fecha
ORDER BY fecha DESC;
