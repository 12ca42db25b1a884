-- Columnas del tablero en su orden: nuevo, por hacer, en proceso y luego el resto.
SELECT estado, COUNT(*) AS tareas, TOTAL(donativo) AS donativos
FROM colaboracion_tareas
GROUP BY estado
ORDER BY CASE estado
           WHEN 'nuevo' THEN 0
           WHEN 'por hacer' THEN 1
           WHEN 'en proceso' THEN 2
           ELSE 3
         END,
         estado;
