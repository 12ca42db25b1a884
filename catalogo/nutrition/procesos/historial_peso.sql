-- cambio: diferencia con el registro anterior en el tiempo (vacío en el primero).
SELECT id, peso,
       grasaCorporal AS grasa_corporal,
       musculo,
       peso - LAG(peso) OVER (ORDER BY fecha, id) AS cambio,
       fecha AS fecha_ms,
       strftime('%Y-%m-%d', fecha / 1000.0, 'unixepoch', 'localtime') AS fecha
FROM nutrition_peso_corporal
ORDER BY fecha_ms DESC, id DESC
LIMIT COALESCE(:limite, 60);
