-- inicio y fin se normalizan a AAAA-MM-DD HH:MM:SS (se acepta también la "T" o
-- la hora sin segundos). Un día que no existe (31 de abril) no se corre al mes
-- siguiente: se guarda tal cual para que lo rechace la regla de fechas.
-- Sin fin, la cita dura lo que el servicio (30 minutos sin servicio); sin costo,
-- cuesta el precio del servicio. Los disparadores rechazan empalmes y horas
-- fuera del horario.
INSERT INTO consultorio_agenda (id_paciente, id_servicio, inicio, fin, estado, costo, notas, alta)
SELECT :id_paciente,
       :id_servicio,
       x.inicio,
       COALESCE(x.fin, datetime(x.inicio, '+' || COALESCE(s.duracion_minutos, 30) || ' minutes'), x.inicio),
       COALESCE(:estado, 'pendiente'),
       COALESCE(:costo, s.precio),
       COALESCE(:notas, ''),
       datetime('now', 'localtime')
FROM (
  SELECT CASE WHEN date(trim(:inicio), '+0 days') = substr(trim(:inicio), 1, 10)
              THEN COALESCE(datetime(trim(:inicio)), trim(:inicio))
              ELSE trim(:inicio)
         END AS inicio,
         CASE WHEN :fin IS NULL THEN NULL
              WHEN date(trim(:fin), '+0 days') = substr(trim(:fin), 1, 10)
              THEN COALESCE(datetime(trim(:fin)), trim(:fin))
              ELSE trim(:fin)
         END AS fin
) x
LEFT JOIN consultorio_servicios s ON s.id = :id_servicio
RETURNING id, id_paciente, id_servicio, inicio, fin, estado, costo;
