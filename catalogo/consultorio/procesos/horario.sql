SELECT dia,
       CASE dia
         WHEN 0 THEN 'domingo'
         WHEN 1 THEN 'lunes'
         WHEN 2 THEN 'martes'
         WHEN 3 THEN 'miércoles'
         WHEN 4 THEN 'jueves'
         WHEN 5 THEN 'viernes'
         WHEN 6 THEN 'sábado'
       END AS nombre,
       activo, hora_inicio, hora_fin
FROM consultorio_horario
ORDER BY dia;
