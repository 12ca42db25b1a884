-- Un ingreso de la caja ligado a la cita; el disparador la marca atendida. Si la
-- cita no tiene costo y no se pasa monto, otro disparador pide el monto antes de
-- escribir nada.
INSERT INTO consultorio_administracion (tipo, categoria, concepto, monto, metodo, id_agenda, fecha)
SELECT 'ingreso',
       'consulta',
       'Cita ' || a.id || COALESCE(' · ' || s.nombre, '') || COALESCE(' · ' || p.nombre, ''),
       COALESCE(:monto, a.costo, 0),
       :metodo,
       a.id,
       date('now', 'localtime')
FROM consultorio_agenda a
LEFT JOIN consultorio_servicios s ON s.id = a.id_servicio
LEFT JOIN consultorio_pacientes p ON p.id = a.id_paciente
WHERE a.id = :id_agenda
RETURNING id, concepto, monto, metodo, id_agenda;
