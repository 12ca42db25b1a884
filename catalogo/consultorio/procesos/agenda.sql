-- Citas que empiezan desde el día desde (por omisión hoy) y antes de desde + dias.
SELECT a.id, a.inicio, a.fin, a.estado, a.costo, a.notas,
       a.id_paciente, p.nombre AS paciente, p.telefono,
       a.id_servicio, s.nombre AS servicio
FROM consultorio_agenda a
LEFT JOIN consultorio_pacientes p ON p.id = a.id_paciente
LEFT JOIN consultorio_servicios s ON s.id = a.id_servicio
WHERE a.inicio >= date(COALESCE(trim(:desde), date('now', 'localtime')))
  AND a.inicio < date(COALESCE(trim(:desde), date('now', 'localtime')),
                      '+' || COALESCE(:dias, 7) || ' days')
ORDER BY a.inicio, a.id;
